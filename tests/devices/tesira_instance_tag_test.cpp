// What a Tesira instance tag may hold: the one check of the importer, the
// association and the client.
#include "devices/tesira_instance_tag.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TesiraInstanceTag, TagsThatCanBeStoredAndSent) {
    const std::string usable[] = {"Amp1", "Amp 1", "a\tb", "Grüße",           "",
                                  " \t",  "Amp-1", "x'y",  "\xF0\x9F\x94\x8A"};
    for (const std::string &tag : usable)
        EXPECT_TRUE(orv::is_usable_instance_tag(tag)) << tag;
    const std::string refused[] = {
        "Amp\"1",
        "a\rb",
        "a\nb",
        std::string("a\0b", 3),
        "a\x01",
        "a\x1f",
        "a\x7f",
        "a\xff",
        "\xff\xfe",
        "\xef\xbf\xbe",
        "\xef\xbf\xbf",
        "\xed\xa0\x80",
        "\xc3",
        "\xc0\xaf",
        "\xf4\x90\x80\x80",
    };
    for (const std::string &tag : refused)
        EXPECT_FALSE(orv::is_usable_instance_tag(tag)) << tag;
}

} // namespace
