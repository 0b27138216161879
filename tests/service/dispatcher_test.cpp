// Running requests through the handler table.
#include "backend/service/request_dispatcher.h"
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using tovo_test::service_fixture;

// Each entry pairs a method and a status with a handler, and the handlers count their runs in
// calls by method, so tests can tell which handlers a dispatch ran.
class Dispatcher : public service_fixture {
protected:
    Dispatcher() {
        for (const char *method : {"get", "put", "refresh"})
            table.push_back({method, "wait", [this, method](orv::model &request, orv::api &) {
                                 ++calls[method];
                                 request.set("status", "done");
                             }});
        // A refresh that turns itself into a sync must not run as one in the
        // same dispatch.
        table.push_back({"refresh", "wait", [](orv::model &request, orv::api &) {
                             // The test below expects both refresh entries to run on one
                             // refresh/wait request: the first sets status done, yet this one
                             // still rewrites the method, so the match uses the pair read before
                             // any handler runs.
                             request.set("method", "sync");
                             request.set("status", "start");
                         }});
        table.push_back({"sync", "start", [this](orv::model &, orv::api &) { ++calls["sync"]; }});
        // Frame 7 is the only frame, so a frame_id of "7" is the one value that names an existing
        // frame.
        orv::model frame(7);
        service.get_generic_model("frames").insert(frame);
    }

    // Every request row gets id 3; only its method and status vary.
    orv::model request(const std::string &method, const std::string &status) {
        orv::model row(3);
        row.set("method", method);
        row.set("status", status);
        return row;
    }

    orv::request_handler_table table;
    std::map<std::string, int> calls;
};

TEST_F(Dispatcher, EachPairRunsOnlyItsOwnHandler) {
    orv::model get = request("get", "wait");
    orv::dispatch_request(table, get, service);
    EXPECT_EQ(calls, (std::map<std::string, int>{{"get", 1}}));
    EXPECT_EQ(get.get_string("status"), "done");

    // Matching is exact and case-sensitive on both fields, so each of these pairs keeps its status
    // unchanged.
    for (const auto &[method, status] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "wait"}, {"get", "Wait"}, {"frobnicate", "wait"}, {"get", "done"}}) {
        orv::model other = request(method, status);
        orv::dispatch_request(table, other, service);
        EXPECT_EQ(other.get_string("status"), status) << method << "/" << status;
    }
    EXPECT_EQ(calls.size(), 1u);
}

// With no method, the dispatcher neither adds one nor touches the status.
TEST_F(Dispatcher, RequestWithoutMethodIsLeftAlone) {
    orv::model row(3);
    row.set("status", "wait");
    orv::dispatch_request(table, row, service);
    EXPECT_FALSE(row.has("method"));
    EXPECT_EQ(row.get_string("status"), "wait");
    EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatcher, ChangedPairIsNotMatchedAgainInTheSameDispatch) {
    orv::model refresh = request("refresh", "wait");
    orv::dispatch_request(table, refresh, service);
    EXPECT_EQ(calls["refresh"], 1);
    EXPECT_EQ(calls.count("sync"), 0u);
    EXPECT_EQ(refresh.get_string("method"), "sync");
    // Only this second dispatch sees sync/start and runs the sync handler.
    orv::dispatch_request(table, refresh, service);
    EXPECT_EQ(calls["sync"], 1);
}

TEST_F(Dispatcher, FrameIdMustNameAnExistingFrame) {
    struct frame_case {
        const char *frame_id;
        bool runs;
    };
    // Only the exact decimal "7" runs: a leading space, trailing letters, a negative number, and
    // 4294967303 (2^32 + 7, which is 7 when cut to 32 bits) are all refused.
    const frame_case cases[] = {{"7", true},    {"8", false}, {"-1", false}, {"abc", false},
                                {"12x", false}, {"", false},  {" 7", false}, {"4294967303", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame_id);
        // Cleared for each case, so the counts belong to that case alone.
        calls.clear();
        orv::model get = request("get", "wait");
        get.set("frame_id", c.frame_id);
        orv::dispatch_request(table, get, service);
        EXPECT_EQ(calls["get"], c.runs ? 1 : 0);
        // A refused frame_id skips the handler and sets the status to fail.
        EXPECT_EQ(get.get_string("status"), c.runs ? "done" : "fail");
    }
}

} // namespace
