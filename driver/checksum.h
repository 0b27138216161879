#pragma once
// Fletcher sums over 32-bit words, as R36 SPI packets carry them. Each word's
// bytes are taken most significant first (its big-endian wire order), or least
// significant first when `swap` is set.
#include <cstdint>

struct FletcherState {
    uint16_t sum1 = 0;
    uint16_t sum2 = 0;
    uint32_t swap = 0; // 0 or 1
};

void FletcherInit(FletcherState &state, uint32_t swap);
void FletcherInitFF(FletcherState &state, uint32_t swap);

// Sums taken modulo 255 after every byte; returns sum2.
uint16_t FletcherUpdate(FletcherState &state, const uint32_t *words, int count);

// FletcherUpdate from {0, 0, 0}.
uint16_t FletcherWords(const uint32_t *words, int count);

// 16-bit sums folded end-around after every word and once more at the end;
// returns the final sum2 (0 to 254).
uint16_t FletcherUpdateReduced(FletcherState &state, const uint32_t *words, int count);

// The R36 SPI packet checksum: the second Fletcher sum modulo 255 of the
// words' big-endian bytes. 0x00010022 gives 37.
uint8_t R36Checksum(const uint32_t *words, int count);
