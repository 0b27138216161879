// The table routes of the real backend: new frames with their channels,
// changes that reach the device as put_diffs requests, deletes with their
// cascades, and both list filters.
#include "tests/web/web_test_support.h"

#include <algorithm>

namespace tovo_test {
namespace {

using TableRoutes = web_backend_test;
using boost::property_tree::ptree;

// Collects the "id" attribute of each row in the order the reply lists them, so comparisons
// against it also check the order.
std::vector<std::string> ids_of(const std::vector<ptree> &rows) {
    std::vector<std::string> ids;
    for (const auto &row : rows)
        ids.push_back(attribute(row, "id"));
    return ids;
}

// Posts the body and returns the stored row's id. A failed post records a non-fatal failure with
// the path, body and raw reply, and returns an empty string so the test goes on.
std::string posted_id(const std::string &path, const std::string &body) {
    const auto reply = request("POST", path, body);
    EXPECT_EQ(reply.status, 200) << path << " " << body << "\n" << reply.raw;
    return reply.status == 200 ? parse_json(reply.body).get<std::string>("id") : "";
}

// An empty POST creates a frame whose "channels" attribute holds four blank-separated channel ids.
// Listing that frame's channels returns those same rows in the same order.
TEST_F(TableRoutes, NewFrameGetsFourChannels) {
    const auto reply = request("POST", "/frames", "{}");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const auto frame = parse_json(reply.body);
    const std::string frame_id = frame.get<std::string>("id");
    std::vector<std::string> channel_ids;
    split_words(frame.get<std::string>("channels"), channel_ids);
    ASSERT_EQ(channel_ids.size(), 4u) << frame.get<std::string>("channels");

    // The compare is exact, so the channels route must keep the order of ids in the frame's
    // "channels" attribute.
    const auto channels = parse_rows(request("GET", "/frames/" + frame_id + "/channels").body);
    ASSERT_EQ(ids_of(channels), channel_ids);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // The default names count from one as text: the first channel is "1" and the fourth is
        // "4".
        EXPECT_EQ(attribute(channels[i], "name"), std::to_string(i + 1));
        EXPECT_EQ(attribute(channels[i], "frame_id"), frame_id);
        EXPECT_EQ(attribute(channels[i], "frame_name"), "unnamed");
        // An empty string, not "<absent>": a new channel carries device_id with no value.
        EXPECT_EQ(attribute(channels[i], "device_id"), "");
    }
    // A frame that brings its channels is stored as it came.
    const auto given = request("POST", "/frames", "{\"channels\":\"9\",\"name\":\"given\"}");
    // A posted "channels" value is kept verbatim, with no default channels created for it.
    EXPECT_EQ(parse_json(given.body).get<std::string>("channels"), "9");
    // Named channels, too few names completed with the defaults; runs of
    // blanks are one cut, and blanks at the ends make no empty name.
    for (const char *names : {"a b", " a  b\\t "}) {
        SCOPED_TRACE(names);
        const auto named = parse_json(
            request("POST", "/frames", std::string("{\"channel_names\":\"") + names + "\"}").body);
        const auto named_channels = parse_rows(
            request("GET", "/frames/" + named.get<std::string>("id") + "/channels").body);
        ASSERT_EQ(named_channels.size(), 4u);
        EXPECT_EQ(attribute(named_channels[0], "name"), "a");
        EXPECT_EQ(attribute(named_channels[1], "name"), "b");
        EXPECT_EQ(attribute(named_channels[2], "name"), "3");
    }
}

TEST_F(TableRoutes, RowReadsAndRoutesByPath) {
    const std::string frame_id = posted_id("/frames", "{\"name\":\"amp\"}");
    const auto frame = parse_json(request("GET", "/frames/" + frame_id).body);
    std::vector<std::string> channel_ids;
    split_words(frame.get<std::string>("channels"), channel_ids);
    // Searched, not anchored: /api/frames/N is row N of frames.
    EXPECT_EQ(parse_json(request("GET", "/api/frames/" + frame_id).body).get<std::string>("name"),
              "amp");
    // /frames/F/channels/C is row C of channels, whatever F.
    const auto channel =
        parse_json(request("GET", "/frames/12345/channels/" + channel_ids[1]).body);
    // channel_ids[1] is the frame's second channel, so its default name is "2".
    EXPECT_EQ(channel.get<std::string>("name"), "2");
    // A query never affects matching, and /channelsX is the channels list.
    EXPECT_EQ(parse_rows(request("GET", "/frames?x=1").body).size(), 0u)
        << "the tags filter keeps no row for a query without tags";
    // At least the four channels made above are listed, so the path is matched as a search, not
    // exactly.
    EXPECT_GE(parse_rows(request("GET", "/channelsX").body).size(), 4u);
    // A query that names no attribute leaves the full channel list unchanged.
    EXPECT_EQ(parse_rows(request("GET", "/channels?format=json").body).size(),
              parse_rows(request("GET", "/channels").body).size());
    // Channel lists the frame row holds: blanks around ids, none, or garbage.
    const std::string padded =
        posted_id("/frames", "{\"channels\":\" " + channel_ids[0] + "  " + channel_ids[1] + " \"}");
    EXPECT_EQ(ids_of(parse_rows(request("GET", "/frames/" + padded + "/channels").body)),
              (std::vector<std::string>{channel_ids[0], channel_ids[1]}));
    const std::string blank = posted_id("/frames", "{\"channels\":\" \"}");
    // A channels value of only blanks gives exactly the bytes "[]".
    EXPECT_EQ(request("GET", "/frames/" + blank + "/channels").body, "[]");
    const std::string garbage = posted_id("/frames", "{\"channels\":\"1 x\"}");
    // A single non-numeric token fails the whole channel list with 400, even though "1" is a valid
    // id.
    EXPECT_EQ(request("GET", "/frames/" + garbage + "/channels").status, 400);
}

// Only the frame bound to a device queues a put_diffs request carrying the changed gain. Neither
// the unbound frame nor the requeue attribute adds one, and requeue is not stored.
TEST_F(TableRoutes, PutOfABoundFrameQueuesItsChangesForTheDevice) {
    // Only attributes the stored row already had are compared for the device.
    const std::string bound =
        posted_id("/frames",
                  "{\"device_id\":\"00000001:00000002\",\"frame_type\":\"mirel\",\"gain\":\"10\"}");
    const std::string unbound = posted_id("/frames", "{\"frame_type\":\"mirel\"}");

    const auto reply =
        request("PUT", "/frames/" + bound, "{\"id\":\"" + bound + "\",\"gain\":\"20\"}");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const auto merged = parse_json(reply.body);
    // The PUT never sent "sensitivity", so this shows the reply is the merged stored row rather
    // than an echo of the body.
    EXPECT_EQ(merged.get<std::string>("sensitivity"), "168") << reply.body;
    EXPECT_EQ(parse_json(request("GET", "/frames/" + bound).body).get<std::string>("gain"), "20");

    // Same change on the frame without device_id; the count below requires that it queue nothing.
    request("PUT", "/frames/" + unbound, "{\"id\":\"" + unbound + "\",\"gain\":\"20\"}");
    // requeue from a page never puts a table row on the request queue.
    request("PUT", "/frames/" + unbound, "{\"id\":\"" + unbound + "\",\"requeue\":\"true\"}");

    // Read once and traced, so any failure below prints the whole request queue.
    const std::string listed = request("GET", "/requests").body;
    SCOPED_TRACE(listed);
    const auto requests = parse_rows(listed);
    std::vector<ptree> put_diffs;
    // Keeps only frame-level requests; the channel PUTs later queue rows that do carry channel_id.
    for (const auto &row : requests)
        if (attribute(row, "method") == "put_diffs" && attribute(row, "channel_id") == "<absent>")
            put_diffs.push_back(row);
    // Exactly one: the bound frame's gain change.
    ASSERT_EQ(put_diffs.size(), 1u) << request("GET", "/requests").body;
    EXPECT_EQ(attribute(put_diffs[0], "frame_id"), bound);
    EXPECT_EQ(attribute(put_diffs[0], "device_id"), "00000001:00000002");
    EXPECT_EQ(attribute(put_diffs[0], "gain"), "20");
    EXPECT_EQ(attribute(put_diffs[0], "__type__"), "request");
    EXPECT_EQ(attribute(put_diffs[0], "channel_id"), "<absent>");
    // The "<absent>" default shows requeue was dropped rather than stored on the unbound frame.
    EXPECT_EQ(parse_json(request("GET", "/frames/" + unbound).body)
                  .get<std::string>("requeue", "<absent>"),
              "<absent>");

    // A bound channel names its frame and itself.
    const auto frame = parse_json(request("GET", "/frames/" + bound).body);
    std::vector<std::string> channel_ids;
    split_words(frame.get<std::string>("channels"), channel_ids);
    // Every queued row for this channel that carries mute must say "true". So the first PUT,
    // setting "false", must queue no mute change.
    for (const char *mute : {"false", "true"})
        request("PUT", "/channels/" + channel_ids[0],
                "{\"id\":\"" + channel_ids[0] + "\",\"mute\":\"" + mute + "\"}");
    bool found = false;
    for (const auto &row : parse_rows(request("GET", "/requests").body))
        if (attribute(row, "channel_id") == channel_ids[0] &&
            attribute(row, "mute") != "<absent>") {
            found = true;
            EXPECT_EQ(attribute(row, "frame_id"), bound);
            EXPECT_EQ(attribute(row, "mute"), "true");
        }
    EXPECT_TRUE(found);
}

// Deleting a frame removes its channels, and deleting an assigned frame removes the assigned
// circuits that point to it.
TEST_F(TableRoutes, DeleteRemovesDependentRows) {
    const std::string frame_id = posted_id("/frames", "{}");
    const auto deleted = request("DELETE", "/frames/" + frame_id);
    ASSERT_EQ(deleted.status, 200);
    // The delete reply names the deleted row's id.
    EXPECT_EQ(parse_json(deleted.body).get<std::string>("id"), frame_id);
    EXPECT_EQ(request("GET", "/frames/" + frame_id).status, 404);
    // Cascade check: no remaining channel may point at the deleted frame.
    for (const auto &channel : parse_rows(request("GET", "/channels").body))
        EXPECT_NE(attribute(channel, "frame_id"), frame_id);

    const std::string assigned = posted_id("/assigned_frames", "{}");
    posted_id("/assigned_circuits", "{\"assigned_frame_id\":\"" + assigned + "\"}");
    // Points at an id no assigned frame was created with, so this circuit must outlive the delete.
    posted_id("/assigned_circuits", "{\"assigned_frame_id\":\"999\"}");
    ASSERT_EQ(request("DELETE", "/assigned_frames/" + assigned).status, 200);
    const auto circuits = parse_rows(request("GET", "/assigned_circuits").body);
    // Requires the fixture to start the test with no other assigned circuits.
    ASSERT_EQ(circuits.size(), 1u);
    EXPECT_EQ(attribute(circuits[0], "assigned_frame_id"), "999");
}

// Frame a matches "rack1" through its tags despite the case, and d through its name with empty
// tags. "a,b" keeps only b, even though a's tags contain "b". A query with no tags keeps nothing.
TEST_F(TableRoutes, TagsFilterOfTheFixedRoutes) {
    const std::string a = posted_id("/frames", "{\"channels\":\"1\",\"tags\":\"Rack1, b\"}");
    const std::string b = posted_id("/frames", "{\"channels\":\"1\",\"tags\":\"a,b\"}");
    posted_id("/frames", "{\"channels\":\"1\",\"name\":\"x\"}");
    const std::string d =
        posted_id("/frames", "{\"channels\":\"1\",\"tags\":\"\",\"name\":\"Rack1\"}");
    struct filter_case {
        std::string query;
        std::vector<std::string> ids;
    };
    const filter_case cases[] = {
        {"?tags=rack1", {a, d}},
        {"?tags=a,b", {b}},
        {"?name=x", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids_of(parse_rows(request("GET", "/frames" + c.query).body)), c.ids) << c.query;
    // "format" is not treated as a filter here, so all four frames come back.
    EXPECT_EQ(parse_rows(request("GET", "/frames?format=json").body).size(), 4u);
}

// On the by-name route each query key filters on that attribute, and a comma gives alternatives.
// Results come in row order: "b,a" yields a, a2, b. tags=a misses b's "a,b", "x=" matches only a
// row holding x with an empty value, and two keys must both match.
TEST_F(TableRoutes, AttributeFilterOfTheByNameRoute) {
    const std::string a = posted_id("/speakers", "{\"kind\":\"a\",\"tags\":\"a\"}");
    const std::string b = posted_id("/speakers", "{\"kind\":\"b\",\"tags\":\"a,b\"}");
    const std::string a2 = posted_id("/speakers", "{\"kind\":\"a\",\"x\":\"\"}");
    const std::string spaced = posted_id("/speakers", "{\"kind\":\"a b\"}");
    struct filter_case {
        std::string path;
        std::vector<std::string> ids;
    };
    const filter_case cases[] = {
        {"/speakers?kind=b,a", {a, a2, b}},
        {"/speakers?tags=a", {a}},
        {"/speakers/" + b + "?kind=a", {a, a2}}, // the filtered list, not the row
        {"/speakers?x=", {a2}},
        {"/speakers?kind=a%20b", {spaced}},
        {"/speakers?kind=a+b", {}},
        {"/speakers?kind=a&tags=a", {a}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids_of(parse_rows(request("GET", c.path).body)), c.ids) << c.path;
    // Without a query the same row path returns the row itself.
    EXPECT_EQ(parse_json(request("GET", "/speakers/" + b).body).get<std::string>("kind"), "b");
}

// A posted request is stored as a scheduled request with status "wait". Its password appears in no
// reply, listing, row read or backend log.
TEST_F(TableRoutes, PostedRequestsAreScheduledAndPasswordsNeverShown) {
    const auto reply = request("POST", "/requests",
                               "{\"method\":\"nothing_handles_this\",\"password\":\"secret\"}");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    const auto row = parse_json(reply.body);
    EXPECT_EQ(row.get<std::string>("status"), "wait");
    EXPECT_EQ(row.get<std::string>("__type__"), "request");
    EXPECT_EQ(request("GET", "/requests").body.find("secret"), std::string::npos);
    EXPECT_EQ(request("GET", "/requests/" + row.get<std::string>("id")).body.find("secret"),
              std::string::npos);
    EXPECT_EQ(backend.read_log().find("secret"), std::string::npos);

    // /requests/0 has no id: the same as /requests.
    const auto zero = request("POST", "/requests/0", "{\"method\":\"nothing_handles_this\"}");
    EXPECT_EQ(parse_json(zero.body).get<std::string>("__type__", ""), "request");
    // An existing row id: the body becomes a new row, not scheduled.
    const auto copy =
        request("POST", "/requests/" + row.get<std::string>("id"), "{\"method\":\"x\"}");
    EXPECT_EQ(copy.status, 200);
    EXPECT_EQ(parse_json(copy.body).get<std::string>("__type__", "<absent>"), "<absent>");
    // A row id that does not exist is 404 rather than a new row.
    EXPECT_EQ(request("POST", "/requests/99999", "{\"method\":\"x\"}").status, 404);
}

} // namespace
} // namespace tovo_test
