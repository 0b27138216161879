/*
 * Fletcher checksums over 32-bit words read a byte at a time, in the order `swap` picks. The sums
 * stay in a FletcherState across calls. FletcherUpdate reduces modulo 255 after every byte.
 * FletcherUpdateReduced folds after each word, and R36Checksum runs it from 255, 255 and keeps the
 * low byte.
 */
#include "driver/checksum.h"

namespace {

uint8_t byte_of(uint32_t word, int position, uint32_t swap) {
    // Zero takes the high byte first, so 0x11223344 gives 11, 22, 33, 44; nonzero gives them the
    // other way round.
    const int shift = swap ? 8 * position : 8 * (3 - position);
    return static_cast<uint8_t>(word >> shift);
}

uint16_t fold(uint32_t x) {
    // For values under 2^16 this keeps the residue modulo 255, since 256 is 1 modulo 255: 510
    // (0x1FE) folds to 0xFE + 1 = 255.
    return static_cast<uint16_t>((x & 0xFF) + ((x >> 8) & 0xFF));
}

} // namespace

void FletcherInit(FletcherState &state, uint32_t swap) {
    state = {0, 0, swap};
}

void FletcherInitFF(FletcherState &state, uint32_t swap) {
    state = {255, 255, swap};
}

uint16_t FletcherUpdate(FletcherState &state, const uint32_t *words, int count) {
    uint32_t sum1 = state.sum1;
    uint32_t sum2 = state.sum2;
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) {
            sum1 = (sum1 + byte_of(words[i], b, state.swap)) % 255;
            sum2 = (sum2 + sum1) % 255;
        }
    }
    state.sum1 = static_cast<uint16_t>(sum1);
    state.sum2 = static_cast<uint16_t>(sum2);
    return state.sum2;
}

uint16_t FletcherWords(const uint32_t *words, int count) {
    FletcherState state;
    FletcherInit(state, 0);
    return FletcherUpdate(state, words, count);
}

uint16_t FletcherUpdateReduced(FletcherState &state, const uint32_t *words, int count) {
    // Folding after each word keeps both sums below 2^16: a folded sum is at
    // most 510, so four bytes add at most 510 + 4 * 255 to sum1 and 4 * 1530
    // to sum2.
    for (int i = 0; i < count; ++i) {
        uint32_t sum1 = state.sum1;
        uint32_t sum2 = state.sum2;
        for (int b = 0; b < 4; ++b) {
            sum1 += byte_of(words[i], b, state.swap);
            sum2 += sum1;
        }
        state.sum1 = fold(sum1);
        state.sum2 = fold(sum2);
    }
    state.sum1 = fold(state.sum1);
    state.sum2 = fold(state.sum2);
    // 255 and 0 are the same residue; only sum2 is mapped, and sum1 may stay 255.
    if (state.sum2 == 255)
        state.sum2 = 0;
    return state.sum2;
}

uint8_t R36Checksum(const uint32_t *words, int count) {
    FletcherState state;
    FletcherInitFF(state, 0);
    return static_cast<uint8_t>(FletcherUpdateReduced(state, words, count));
}
