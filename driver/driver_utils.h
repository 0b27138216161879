#pragma once
// Formatting, clock and word-copy helpers of the Mirel driver.
#include <cstddef>
#include <cstdint>
#include <string>

// The device name: both id words as eight lower-case hexadecimal digits,
// joined by ":" (0x1234, 0xABCDEF01 give "00001234:abcdef01").
std::string FormatDeviceId(uint32_t first_word, uint32_t second_word);

// Dotted decimal of a host-order IPv4 address.
std::string IpToString(uint32_t address);

// The wall clock in 100-ns units since 1601-01-01 (the amplifiers' time base
// for message ids).
int64_t FileTimeNow();

// "Packet size: N\n" then every byte as two hexadecimal digits and a blank.
std::string DumpBytes(const uint8_t *bytes, size_t length);

void CopyWords(uint32_t *destination, const uint32_t *source, size_t count);
// Both reverse the four bytes of each word: the conversion between host words
// and the big-endian words an R36 message carries.
void WordsToBigEndian(uint32_t *destination, const uint32_t *source, size_t count);
void WordsFromBigEndian(uint32_t *destination, const uint32_t *source, size_t count);
