// The frame heads a page sends, followed through its bytes in pieces of any
// size: a head that announces more than the bound is found as soon as it is
// whole, however the stream was cut, and payloads are never taken for heads.
#include "backend/web/websocket_frame_heads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using orv::request_head_length;
using orv::websocket_frame_heads;

constexpr std::uint64_t bound = 4u << 20;

// A head as a browser sends it (final) (masked), in the shortest form or in a longer
// one (`form`: 0 for the shortest, else 126 or 127).
std::string head(std::uint64_t length, int opcode = 1, int form = 0, bool masked = true) {
    const int chosen = form ? form : length < 126 ? 0 : length <= 0xFFFF ? 126 : 127;
    std::string out(1, static_cast<char>(0x80 | opcode));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (chosen == 0) {
        out += static_cast<char>(mask_bit | static_cast<char>(length));
    } else {
        out += static_cast<char>(mask_bit | chosen);
        for (int shift = chosen == 126 ? 8 : 56; shift >= 0; shift -= 8)
            out += static_cast<char>((length >> shift) & 0xFF);
    }
    if (masked)
        out += "\x01\x02\x03\x04";
    return out;
}

TEST(WebsocketFrameHeads, AHeadThatAnnouncesTooMuchIsFoundOnceWholeHoweverTheStreamIsCut) {
    struct stream_case {
        const char *what;
        std::string bytes;
        std::size_t refused_after; // the bytes that make the refused head whole; 0: never
        std::uint64_t announced;
    };
    // A payload that looks like heads of huge frames: it is skipped, not read.
    const std::string huge_lookalike = head(std::uint64_t{1} << 40) + head(bound + 1);
    const std::string small = head(huge_lookalike.size()) + huge_lookalike;
    const stream_case cases[] = {
        {"frames up to the bound", small + head(bound) + std::string(bound, 'x') + head(0), 0, 0},
        {"one byte over, 64-bit form", small + head(bound + 1), small.size() + 14, bound + 1},
        {"1 GiB, unmasked", head(1u << 30, 2, 0, false), 10, 1u << 30},
        {"a ping of 64 MiB", head(64u << 20, 9), 14, 64u << 20},
        {"control frames of 125 bytes",
         head(125, 9) + std::string(125, 'p') + head(125, 10) + std::string(125, 'q'), 0, 0},
        {"a pong of 126 bytes", head(0, 10) + head(126, 10), 6 + 8, 126},
        {"16-bit form within the bound", head(300, 1, 126) + std::string(300, 'y'), 0, 0},
        {"a short length in the 64-bit form", head(5, 1, 127) + "abcde" + head(bound + 7), 19 + 14,
         bound + 7},
        {"the largest length there is", head(~std::uint64_t{0}), 14, ~std::uint64_t{0}},
    };
    for (const auto &c : cases)
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{16384}, c.bytes.size()}) {
            websocket_frame_heads heads(bound);
            std::size_t fed = 0;
            while (fed < c.bytes.size() &&
                   heads.follow(std::string_view(c.bytes).substr(fed, piece)))
                fed += std::min(piece, c.bytes.size() - fed);
            const std::string where = std::string(c.what) + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(heads.refused(), c.refused_after != 0) << where;
            if (!c.refused_after)
                continue;
            EXPECT_EQ(heads.announced(), c.announced) << where;
            // Found in the piece that made the head whole, not later.
            EXPECT_EQ(fed / piece, (c.refused_after - 1) / piece) << where;
            EXPECT_FALSE(heads.follow("more")) << where;
        }
}

TEST(WebsocketFrameHeads, TheRequestHeadEndsAtTheFirstBlankLine) {
    struct head_case {
        std::string bytes;
        std::optional<std::size_t> length;
    };
    const head_case cases[] = {
        {"GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", 29},
        {"GET /ws HTTP/1.1\r\nHost: a\r\n\r\n\x81\x85", 29},
        {"GET /ws HTTP/1.1\nHost: a\n\n\r\n\r\n", 26},
        {"GET /ws HTTP/1.1\r\nHost: a\r\n\n", 28},
        {"GET /ws HTTP/1.1\r\nHost: a\r\n\r", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(request_head_length(c.bytes), c.length) << c.bytes;
}

} // namespace
