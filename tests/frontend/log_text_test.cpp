// What the front end's log carries of an outside text: no password of a URL,
// at most 2 KiB, control characters escaped.
#include "frontend/log_text.h"

#include "common/logger.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, IsCappedAndEscapedAfterTheUserInformationIsGone) {
    const std::string query(5000, 'q');
    const std::string logged = log_text("http://admin:s3cret@127.0.0.1:8080/?" + query);
    EXPECT_EQ(logged.find("s3cret"), std::string::npos);
    const std::string masked = "http://***@127.0.0.1:8080/?" + query;
    EXPECT_EQ(logged, masked.substr(0, log_excerpt_size) + "... (" + std::to_string(masked.size()) +
                          " bytes)");
    EXPECT_EQ(log_text("http://u:p@h/\r\nforged line"), "http://***@h/\\r\\nforged line");
}

// A line of which only the head was kept: an authority the cut ends is hidden
// whole, and the length named is the whole line's.
TEST(LogText, AHeadCutFromItsLineHidesTheAuthorityAtTheCut) {
    const std::string long_user(3000, 'u');
    const struct {
        std::string head;
        std::size_t length;
        std::string logged;
    } cases[] = {
        {"http://u:p@h/", 13, "http://***@h/"},
        {"see http://user:s3c", 30, "see http://***... (30 bytes)"},
        {"http://u:p@h/ and http://host.exam", 40, "http://***@h/ and http://***... (40 bytes)"},
        {"http://" + long_user + "@h/ x", 9000, "http://***@h/ x... (9000 bytes)"},
        {"http://h/" + long_user, 9000,
         "http://h/" + long_user.substr(0, log_excerpt_size - 9) + "... (9000 bytes)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_text_of_head(c.head, c.length), c.logged) << c.head.substr(0, 40);
}

} // namespace
