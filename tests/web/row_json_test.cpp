// The web API writes rows itself for speed; its bytes must be those of the
// model's JSON writer (Boost's pretty form).
#include <gtest/gtest.h>

#include <random>

#include "backend/model/model_json.h"
#include "backend/web/row_json.h"

namespace {

TEST(RowJson, SameBytesAsTheModelWriter) {
    std::mt19937 random(11);
    const std::string alphabet = "abcXYZ_-09 /\\\"\t\n\x01\x7f\xc3\xa9";
    auto text = [&](int max) {
        std::string s;
        const int n = static_cast<int>(random() % max);
        for (int i = 0; i < n; ++i)
            s += alphabet[random() % alphabet.size()];
        return s;
    };
    std::vector<orv::model> rows;
    rows.emplace_back(); // no attribute at all
    for (int r = 0; r < 50; ++r) {
        orv::model row(r + 1);
        const int attributes = static_cast<int>(random() % 6);
        for (int a = 0; a < attributes; ++a)
            row.set("name_" + std::to_string(a), text(12));
        rows.push_back(row);
        std::string ours;
        orv::append_row_json(ours, row);
        EXPECT_EQ(ours, orv::as_json(row));
    }
    EXPECT_EQ(orv::rows_json(rows), orv::models_as_json(rows));
    EXPECT_EQ(orv::rows_json({}), "[]");
}

TEST(RowJson, SkipsTheSecret) {
    orv::model row(3);
    row.set("password", "x");
    row.set("user", "u");
    std::string ours;
    orv::append_row_json(ours, row, "password");
    EXPECT_EQ(ours, "{\n    \"id\": \"3\",\n    \"user\": \"u\"\n}\n");
}

} // namespace
