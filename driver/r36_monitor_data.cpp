/*
 * Decodes the first 14 words of a monitor response into CR36MonitorData's records, and checks
 * monitor channel numbers. Decode runs DecodeStatus and then DecodeExtra over the same words.
 * Neither tests its input, so every input decodes.
 */
#include "driver/r36_monitor_data.h"

bool convToChEnum(int number, MonitorChannel &channel) {
    if (number < 0 || number > 3)
        return false;
    channel = static_cast<MonitorChannel>(number);
    return true;
}

bool CR36MonitorData::Decode(const uint32_t *words) {
    DecodeStatus(words);
    DecodeExtra(words);
    return true;
}

void CR36MonitorData::DecodeStatus(const uint32_t *words) {
    amplifier_status_.Set(words[0] & kAmplifierStatusMask);
    for (int c = 0; c < 4; ++c) {
        const uint32_t measurements = words[2 + 2 * c];
        channel_status_[c].Set(words[1 + 2 * c]);
        channel_voltage_[c].Set(static_cast<uint8_t>(measurements >> 16));
        channel_current_[c].Set((measurements >> 8) & 0xFF);
        channel_power_[c].Set(static_cast<uint8_t>(measurements >> 24));
        channel_gain_red_[c].Set(measurements & 0xFF);
    }
}

void CR36MonitorData::DecodeExtra(const uint32_t *words) {
    whole_words_[0] = words[9];
    whole_words_[1] = words[10];
    whole_words_[2] = words[11];
    flags_ = words[12];
    for (int i = 0; i < 4; ++i)
        offsets_[i] = static_cast<int32_t>((words[13] >> (8 * (3 - i))) & 0x7F) - 127;
}
