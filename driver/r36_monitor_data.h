#pragma once
// CR36MonitorData: the records of an R36 monitor response (command 35). It
// decodes the first 14 payload words as the packet's swapped copy presents
// them (word k = payload bytes 4k..4k+3 read little-endian): the amplifier
// status, per channel a status word and four measurement bytes, three whole
// words, a flag word and four offset readings.
#include <cstdint>

// The four channels of an amplifier, numbered 0 to 3.
enum class MonitorChannel : int { channel1 = 0, channel2 = 1, channel3 = 2, channel4 = 3 };

// False (and `channel` untouched) for a number outside 0 to 3.
bool convToChEnum(int number, MonitorChannel &channel);

// One monitor value; zero until decoded.
template <class T> class CMonitorRecord {
public:
    virtual ~CMonitorRecord() = default;
    T Get() const { return value_; }
    void Set(T value) { value_ = value; }

private:
    T value_{};
};

// Word 0 without bits 10, 11, 13 and 14, which are not part of it.
class CMonitorAmplifierStatus : public CMonitorRecord<uint32_t> {};
class CMonitorChannelStatus : public CMonitorRecord<uint32_t> {};  // word 1 + 2c
class CMonitorChannelPower : public CMonitorRecord<uint8_t> {};    // word 2 + 2c, bits 24-31
class CMonitorChannelVoltage : public CMonitorRecord<uint8_t> {};  // word 2 + 2c, bits 16-23
class CMonitorChannelCurrent : public CMonitorRecord<uint32_t> {}; // word 2 + 2c, bits 8-15
class CMonitorChannelGainRed : public CMonitorRecord<uint32_t> {}; // word 2 + 2c, bits 0-7

class CR36MonitorData {
public:
    static constexpr uint32_t kAmplifierStatusMask = 0xFFFF93FF;
    // Decode reads words 0 to 13.
    static constexpr int kDecodedWords = 14;

    virtual ~CR36MonitorData() = default;

    // Always true: any 14 words decode. Overwrites every field.
    bool Decode(const uint32_t *words);
    void DecodeStatus(const uint32_t *words); // words 0 to 8
    void DecodeExtra(const uint32_t *words);  // words 9 to 13

    uint32_t GetAmplifierStatus() const { return amplifier_status_.Get(); }
    uint32_t GetChannelStatus(MonitorChannel c) const { return channel_status_[at(c)].Get(); }
    uint8_t GetChannelPower(MonitorChannel c) const { return channel_power_[at(c)].Get(); }
    uint8_t GetChannelVoltage(MonitorChannel c) const { return channel_voltage_[at(c)].Get(); }
    uint32_t GetChannelCurrent(MonitorChannel c) const { return channel_current_[at(c)].Get(); }
    uint32_t GetChannelGainRed(MonitorChannel c) const { return channel_gain_red_[at(c)].Get(); }
    uint32_t GetWord9() const { return whole_words_[0]; }
    uint32_t GetWord10() const { return whole_words_[1]; }
    uint32_t GetWord11() const { return whole_words_[2]; }
    uint32_t GetFlags() const { return flags_; }
    // Each a 7-bit field of word 13 minus 127 (-127 to 0); reading 0 comes
    // from its most significant byte.
    int32_t GetOffsetReading(int reading) const { return offsets_[reading & 3]; }

private:
    static int at(MonitorChannel c) { return static_cast<int>(c) & 3; }

    CMonitorAmplifierStatus amplifier_status_;
    CMonitorChannelStatus channel_status_[4];
    CMonitorChannelPower channel_power_[4];
    CMonitorChannelVoltage channel_voltage_[4];
    CMonitorChannelCurrent channel_current_[4];
    CMonitorChannelGainRed channel_gain_red_[4];
    int32_t offsets_[4] = {};
    uint32_t whole_words_[3] = {};
    uint32_t flags_ = 0;
};
