#pragma once
// The three code tables of R36 exchanges: the device's parameter return code,
// the firmware-update return code and the transport fault.
#include <cstdint>

namespace R36SPI {

class CParamReturnCode {
public:
    static constexpr int8_t kOk = 0;
    static constexpr int8_t kParameterAccepted = 6;

    // Keeps the low 8 bits as a signed value (the field is one byte wide).
    void SetCode(int code) { code_ = static_cast<int8_t>(code & 0xFF); }
    int GetCode() const { return code_; }
    const char *GetText() const;

private:
    int8_t code_ = 0;
};

class CFirmwareReturnCode {
public:
    // Codes past the table all read as "unknown".
    void SetCode(uint32_t code) { code_ = code >= 13 ? 14 : code; }
    uint32_t GetCode() const { return code_; }
    const char *GetText() const;

private:
    uint32_t code_ = 1;
};

class CFault {
public:
    int GetCode() const { return code_; }
    void SetCode(int code) { code_ = code; }
    const char *GetText() const;

private:
    int code_ = 0;
};

} // namespace R36SPI
