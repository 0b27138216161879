#pragma once
// R36SPI::CParamAddress: the run of parameter words a read or write names:
// the block (type), its first word (index) and the number of words (count).
// In a packet it takes the first two payload words; on the wire they read
// index low, index high, type, 0, count, return code, 0, 0.
#include <cstdint>

namespace R36SPI {

class CParamAddress {
public:
    virtual ~CParamAddress() = default;
    virtual int32_t GetType() const { return type_; }
    virtual void SetCount(int32_t count) { count_ = count; }
    virtual int32_t GetIndex() const { return index_; }
    virtual void SetIndex(int32_t index) { index_ = index; }
    virtual int32_t GetCount() const { return count_; }
    virtual void SetType(int32_t type) { type_ = type; }

protected:
    // Writes the address into payload words 0 and 1 (return code zero).
    void WriteAddress(uint32_t *payload) const;
    // Reads type, index and count from payload words 0 and 1.
    void ReadAddress(const uint32_t *payload);

private:
    int32_t type_ = 0;
    int32_t index_ = 0;
    int32_t count_ = 0;
};

// The signed return code a response carries in payload word 1, bits 16-23.
inline int ReturnCodeOf(const uint32_t *payload) {
    return static_cast<int8_t>((payload[1] >> 16) & 0xFF);
}

// A parameter value travels little-endian inside its big-endian word, so the
// host word is the value with its bytes reversed.
inline uint32_t ValueToWord(uint32_t value) {
    return __builtin_bswap32(value);
}
inline uint32_t WordToValue(uint32_t word) {
    return __builtin_bswap32(word);
}

} // namespace R36SPI
