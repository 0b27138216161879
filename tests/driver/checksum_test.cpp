/*
 * Checks R36Checksum and FletcherWords against a byte-by-byte second Fletcher sum taken over each
 * word's bytes, most significant first, using fixed and random inputs. It also checks that the
 * incremental FletcherState calls honour the swap flag and that an update over zero words changes
 * nothing.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/checksum.h"

namespace {

// The textbook second Fletcher sum over the words' big-endian bytes.
uint16_t reference_fletcher(const std::vector<uint32_t> &words) {
    unsigned s1 = 0, s2 = 0;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) {
            // Both sums are reduced mod 255 at every byte, so they stay in 0..254.
            s1 = (s1 + ((w >> shift) & 0xFF)) % 255;
            s2 = (s2 + s1) % 255;
        }
    return static_cast<uint16_t>(s2);
}

TEST(R36Checksum, KnownValues) {
    EXPECT_EQ(R36Checksum(nullptr, 0), 0);
    const uint32_t monitor_header = 0x00010022;
    // The bytes are 00, 01, 00, 0x22 (34), so s1 runs 0, 1, 1, 35 and s2 runs 0, 1, 2, 37.
    EXPECT_EQ(R36Checksum(&monitor_header, 1), 37);
    for (int n : {1, 2, 7, 61}) {
        std::vector<uint32_t> all_ones(n, 0xFFFFFFFF);
        // A byte of 0xFF is 255, which is 0 mod 255, so runs of all-ones words of any length sum
        // to 0.
        EXPECT_EQ(R36Checksum(all_ones.data(), n), 0) << n << " words";
    }
}

TEST(R36Checksum, AgreesWithTextbookFletcherAndFletcherWords) {
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 70 words, so empty input is covered too.
        std::vector<uint32_t> words(random() % 71);
        for (auto &w : words)
            w = random() % 4 == 0 ? 0xFFFFFFFF : random();
        const int n = static_cast<int>(words.size());
        const uint16_t expected = reference_fletcher(words);
        ASSERT_EQ(R36Checksum(words.data(), n), expected);
        ASSERT_EQ(FletcherWords(words.data(), n), expected);
    }
}

TEST(Fletcher, SwapTakesBytesLeastSignificantFirst) {
    const uint32_t word = 0x11223344, reversed = 0x44332211;
    FletcherState plain, swapped;
    FletcherInit(plain, 0);
    // In big-endian byte order, 17, 34, 51, 68 give s1 values 17, 51, 102, 170 and s2 values 17,
    // 68, 170, 340 % 255 = 85.
    EXPECT_EQ(FletcherUpdate(plain, &word, 1), 85); // catches a swap flag that is ignored
    FletcherInit(plain, 0);
    FletcherInit(swapped, 1);
    EXPECT_EQ(FletcherUpdate(swapped, &word, 1), FletcherUpdate(plain, &reversed, 1));
    // Both orders add the same four bytes, so sum1 is 170 either way; only sum2 depends on the
    // order.
    EXPECT_EQ(swapped.sum1, plain.sum1);

    FletcherInitFF(plain, 0);
    FletcherInitFF(swapped, 1);
    EXPECT_EQ(FletcherUpdateReduced(swapped, &word, 1), FletcherUpdateReduced(plain, &reversed, 1));
}

TEST(Fletcher, ZeroWordsLeaveTheState) {
    FletcherState state{3, 9, 0};
    EXPECT_EQ(FletcherUpdate(state, nullptr, 0), 9);
    EXPECT_EQ(state.sum1, 3);
    FletcherState reduced{255, 255, 0};
    EXPECT_EQ(FletcherUpdateReduced(reduced, nullptr, 0), 0); // 255 folds to 0
}

} // namespace
