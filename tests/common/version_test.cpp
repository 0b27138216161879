#include "common/version.h"

#include <gtest/gtest.h>

namespace {

TEST(CommonVersion, Texts) {
    EXPECT_EQ(version_string(), "1.3.3.3");
    EXPECT_EQ(get_version(), "1.3.3.3");
    EXPECT_EQ(get_version_number(), "10303003");
    EXPECT_EQ(get_revision(), "g1922436");
    EXPECT_EQ(get_build(), "");
    EXPECT_EQ(version_with_revision(), "1.3.3.10303003");
}

TEST(CommonVersion, WithRevisionReplacesTheLastComponent) {
    EXPECT_EQ(version_with_revision("2.0", "77"), "2.77");
    EXPECT_EQ(version_with_revision("7", "77"), "7"); // no "." : unchanged
    EXPECT_EQ(version_with_revision("1.2.", "9"), "1.2.9");
}

} // namespace
