/*
 * Helpers for the Mirel driver: text forms of device ids, IPv4 addresses and byte dumps, a wall
 * clock in 100-ns units, and word copies with or without byte reversal.
 */
#include "driver/driver_utils.h"

#include <sys/time.h>

#include <cstdio>

std::string FormatDeviceId(uint32_t first_word, uint32_t second_word) {
    // Eight digits, a colon, eight more digits and the terminating NUL fill exactly 18 bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%08x:%08x", first_word, second_word);
    return text;
}

std::string IpToString(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

int64_t FileTimeNow() {
    // Seconds between 1601-01-01 and 1970-01-01, in 100-ns units.
    constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;
    timeval now{};
    gettimeofday(&now, nullptr);
    // Seconds become 100-ns ticks by multiplying by 10,000,000 and microseconds by multiplying by
    // 10, so tv_sec 1 and tv_usec 5 give 10,000,050 before the epoch offset is added.
    return static_cast<int64_t>(now.tv_sec) * 10000000LL + static_cast<int64_t>(now.tv_usec) * 10 +
           kUnixEpochInFileTime;
}

std::string DumpBytes(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "Packet size: " + std::to_string(length) + "\n";
    // Each byte adds three characters after the size line, and reserving them up front avoids
    // regrowing the string.
    text.reserve(text.size() + 3 * length);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
        text += ' ';
    }
    return text;
}

void CopyWords(uint32_t *destination, const uint32_t *source, size_t count) {
    for (size_t i = 0; i < count; ++i)
        destination[i] = source[i];
}

void WordsToBigEndian(uint32_t *destination, const uint32_t *source, size_t count) {
    for (size_t i = 0; i < count; ++i)
        destination[i] = __builtin_bswap32(source[i]);
}

void WordsFromBigEndian(uint32_t *destination, const uint32_t *source, size_t count) {
    // Reversing a word's four bytes undoes itself, so one routine serves both directions.
    WordsToBigEndian(destination, source, count);
}
