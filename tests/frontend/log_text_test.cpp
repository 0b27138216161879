// What the front end's log carries of an outside text: no password of a URL,
// at most 2 KiB, control characters escaped.
#include "frontend/log_text.h"

#include "common/logger.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, TheUserInformationOfEveryUrlIsHidden) {
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        {"http://admin:s3cret@127.0.0.1:8080/frames", "http://***@127.0.0.1:8080/frames"},
        {"OPENURL https://user@example.org", "OPENURL https://***@example.org"},
        // A password may hold an "@" itself; the host follows the last one.
        {"http://a:b@c@host/x@y", "http://***@host/x@y"},
        // Only the authority holds user information; an "@" after it stays.
        {"http://host/a@b?c@d#e@f", "http://host/a@b?c@d#e@f"},
        {"http://host?x@y", "http://host?x@y"},
        {"http://host#x@y", "http://host#x@y"},
        // Every URL of the text, wherever it is.
        {"from http://u:p@a/ to ftp://v:q@b/ and http://c/", "from http://***@a/ to ftp://***@b/ "
                                                             "and http://c/"},
        // A blank or a line end ends a URL in free text.
        {"http://host mail me@example.org", "http://host mail me@example.org"},
        {"http://u:p@", "http://***@"},
        {"no address here", "no address here"},
        {"://", "://"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(without_user_info(c.text), c.logged) << c.text;
}

TEST(LogText, IsCappedAndEscapedAfterTheUserInformationIsGone) {
    const std::string query(5000, 'q');
    const std::string logged = log_text("http://admin:s3cret@127.0.0.1:8080/?" + query);
    EXPECT_EQ(logged.find("s3cret"), std::string::npos);
    const std::string masked = "http://***@127.0.0.1:8080/?" + query;
    EXPECT_EQ(logged, masked.substr(0, log_excerpt_size) + "... (" + std::to_string(masked.size()) +
                          " bytes)");
    EXPECT_EQ(log_text("http://u:p@h/\r\nforged line"), "http://***@h/\\r\\nforged line");
}

} // namespace
