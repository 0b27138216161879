// The parsers that read request text: path patterns, query parsers, the HTTP
// client helpers and the compact JSON writer. Where the behaviour is given as
// a regular expression or as Boost's writer, the hand-written code is checked
// against that reference on a table of ordinary inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "backend/web/compact_json.h"
#include "backend/web/http_client.h"
#include "backend/web/path_patterns.h"
#include "backend/web/query_parsers.h"

namespace {

using namespace orv;

// std::regex as the reference for the route patterns.
bool reference_capture(const std::string &path, const std::string &pattern, int &out) {
    out = 0;
    std::smatch m;
    if (!std::regex_search(path, m, std::regex(pattern)))
        return false;
    if (m.size() > 1 && m[1].matched)
        out = std::stoi(m[1].str());
    return true;
}

TEST(PathPatterns, CaptureAgreesWithRegexSearch) {
    const char *patterns[] = {"/api/examples/(\\d+)", "/frames/\\d+/channels/(\\d+)",
                              "/channels/(\\d+)",     "/frames/(\\d+)/channels",
                              "/frames/(\\d+)",       "/requests/(\\d+)",
                              "/speakers/(\\d+)"};
    const char *paths[] = {"/frames/3",
                           "/api/frames/3",
                           "/frames/5/channels/7",
                           "/frames/5/channels",
                           "/frames/x/channels",
                           "/frames/",
                           "/frames/007",
                           "/channelsX",
                           "/channels/12/x",
                           "/api/examples/007",
                           "/frames/5/channels/",
                           "/a/frames/1/frames/2",
                           "/speakers/3",
                           "",
                           "/requests/0",
                           "/frames/12a"};
    for (const char *pattern : patterns)
        for (const char *path : paths) {
            int ours = -1, reference = -1;
            const bool matched = regex_capture_int(path, pattern, ours);
            EXPECT_EQ(matched, reference_capture(path, pattern, reference))
                << pattern << " " << path;
            EXPECT_EQ(ours, reference) << pattern << " " << path;
        }
}

TEST(PathPatterns, IdTooLargeIsBadRequest) {
    int id = 0;
    EXPECT_THROW(regex_capture_int("/frames/99999999999", "/frames/(\\d+)", id), bad_request);
}

TEST(PathPatterns, TableNameAgreesWithWholeMatch) {
    const std::regex reference("/(model )?([A-Za-z_]+)(/.*)*");
    const char *paths[] = {"/speakers",
                           "/speakers/3",
                           "/model speakers",
                           "/model",
                           "/model /x",
                           "/index.html",
                           "/api/job/register",
                           "/",
                           "/a b",
                           "/ui_states/1/x",
                           "speakers",
                           "/x\n",
                           "/x/y\r",
                           "/x//",
                           "/model x/1",
                           "/_",
                           "/Ab9",
                           "/lstemplate_bands?x"};
    for (const char *path : paths) {
        std::smatch m;
        const std::string text = path;
        const bool matched = std::regex_match(text, m, reference);
        const auto ours = table_name_of_path(path);
        ASSERT_EQ(ours.has_value(), matched) << path;
        if (matched) {
            EXPECT_EQ(*ours, m[2].str()) << path;
        }
    }
}

TEST(PathPatterns, NoBacktrackingBlowUpOnHostilePaths) {
    std::string path = "/a";
    for (int i = 0; i < 5000; ++i)
        path += "/x";
    path += "\n";
    EXPECT_FALSE(table_name_of_path(path).has_value());
    int id;
    EXPECT_FALSE(regex_capture_int(std::string(100000, '1') + "x", "/frames/(\\d+)", id));
}

TEST(QueryParsers, ParseQueryStringAgreesWithRegexSearch) {
    const char *texts[] = {
        "a=1",        "a-b=1",    "k=1&k=2", "x=",    "=a=b", "tags=a,b&name=x%20y",
        "a+b=c&&d=e", "noequals", "a=1=2&b", "%41=z", ""};
    const std::regex pair("([\\w+%]+)=([^&]*)");
    for (const char *text : texts) {
        query_pair_map reference;
        const std::string s = text;
        for (std::sregex_iterator it(s.begin(), s.end(), pair), end; it != end; ++it)
            reference[(*it)[1].str()] = (*it)[2].str();
        EXPECT_EQ(parse_query_string(text), reference) << text;
    }
}

TEST(QueryParsers, QueryValuesAndTagsMatching) {
    const auto entries = parse_query_values("format=json&tags=Rack1,b&&name=x&bad=1=2");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "tags");
    EXPECT_EQ(entries[0].second, (std::vector<std::string>{"Rack1", "b"}));
    EXPECT_EQ(entries[1].first, "name");
    EXPECT_TRUE(query_values_match(entries, "tags", {"rack1", "B", "c"}));
    EXPECT_FALSE(query_values_match(entries, "tags", {"rack1"}));
    EXPECT_FALSE(query_values_match(entries, "missing", {"rack1"}));
    EXPECT_TRUE(parse_query_values("format=json").empty());
    EXPECT_FALSE(contains_ignore_case({"rack"}, "rack1"));
}

TEST(HttpClient, RequestTextsAndReplyChecks) {
    EXPECT_EQ(make_get_request("/x"), "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(make_post_request("/p", "application/json", ""),
              "POST /p HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(http_status_code("HTTP/1.1 200 OK\r\n"), 200);
    EXPECT_EQ(http_status_code("HTTP/1.0 404 Not Found"), 404);
    EXPECT_EQ(http_status_code("foo"), -1);
    EXPECT_EQ(http_status_code("HTTP/1.0 x y"), -1);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(http_body_state(head + "12345"), body_complete);
    EXPECT_EQ(http_body_state(head + "123"), body_incomplete);
    EXPECT_EQ(http_body_state(head + "123456"), body_not_measurable);
    EXPECT_EQ(http_body_state("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"), body_not_measurable);
    EXPECT_EQ(http_body_state("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999\r\n\r\n"),
              body_not_measurable);
    boost::property_tree::ptree tree;
    tree.put("keep", "1");
    json_body_to_ptree(head + "not json", tree);
    EXPECT_EQ(tree.get<std::string>("keep"), "1");
    json_body_to_ptree(head + "{\"a\":\"b\"}", tree);
    EXPECT_EQ(tree.get<std::string>("a"), "b");
    EXPECT_EQ(ptree_to_json_text(tree), "{\n    \"a\": \"b\"\n}\n");
}

TEST(CompactJson, EscapesEveryByteAsBoostsWriter) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            text += static_cast<char>(random() % 256);
        if (round < 256)
            text += static_cast<char>(round);
        boost::property_tree::ptree tree;
        tree.put("v", text);
        std::ostringstream boost_text;
        boost::property_tree::write_json(boost_text, tree, false);
        std::string ours = "{\"v\":";
        append_json_string(ours, text);
        ours += "}\n";
        EXPECT_EQ(ours, boost_text.str());
    }
}

} // namespace
