// The ids of `requests` past 2147483647: monitoring makes a request per bound
// amplifier every second, so the numbering comes round its top within weeks.
// It goes on from the bottom then, past every id that something still holds:
// a row of `requests`, a request that runs, or one whose write-back is on its
// way. And a load still tells the requests made before it from those made
// after, although their ids no longer grow in that order.
#include "tests/operations/device_gate.h"
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using tovo_test::service_fixture;
using namespace std::chrono_literals;

constexpr std::uint32_t top = 2147483647;

class RequestIds : public service_fixture {
protected:
    RequestIds() {
        orv::service_hooks hooks = service.hooks();
        hooks.request_id_reused = [this](int id) {
            std::lock_guard lock(reused_mutex);
            reused.push_back(id);
        };
        service.set_hooks(hooks);
        service.set_request_handlers({
            {"hold", "wait",
             [this](orv::model &request, orv::api &) {
                 held.pass();
                 request.set("status", "done");
             }},
            {"finish", "wait",
             [](orv::model &request, orv::api &) { request.set("status", "done"); }},
            {"fail", "wait",
             [](orv::model &request, orv::api &) { request.set("status", "fail"); }},
        });
    }
    ~RequestIds() override {
        held.open();
        frames_read.open();
        if (reader.joinable())
            reader.join();
    }

    orv::generic_model &requests() { return service.get_generic_model("requests"); }
    orv::generic_model &frames() { return service.get_generic_model("frames"); }

    int schedule(const char *method) {
        orv::model request;
        request.set("method", method);
        service.schedule_request(request);
        return request.id;
    }
    std::set<int> ids_listed() {
        std::set<int> ids;
        for (const orv::model &row : requests().get_all())
            ids.insert(row.id);
        return ids;
    }
    // Keeps the transactor at its next write-back to `frames` until
    // frames_read opens: a page reading the table holds it meanwhile.
    void hold_the_transactor() {
        orv::model frame(1);
        frame.set("name", "Stage");
        frames().insert(frame);
        reader = std::thread([this] {
            frames().for_each([this](const orv::model &) {
                frames_read.pass();
                return false;
            });
        });
        ASSERT_TRUE(frames_read.wait_for_a_make(20s));
        orv::model change(1);
        change.set("name", "Balcony");
        service.transaction_queue.push(orv::table_update(frames(), change));
        ASSERT_TRUE(eventually([&] { return service.transaction_queue.size() == 0; }));
    }

    // Gates that hold a request in its handler, and a page reading `frames`.
    tovo_test::device_gate held;
    tovo_test::device_gate frames_read;
    std::thread reader;
    std::mutex reused_mutex;
    std::vector<int> reused; // the ids the pages' subscriptions were ended for
};

TEST_F(RequestIds, TheNumberingGoesRoundItsTopPastEveryIdStillHeld) {
    start_service();
    // The working copy's load and the first monitoring sync: no handler here
    // serves them, so their rows stay.
    ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
    std::set<int> held_ids = ids_listed();
    // The sync's run ends with a write-back of its own, which must not come
    // behind the one the transactor is held at below (on a loaded machine it
    // can come that late).
    ASSERT_TRUE(eventually([&] {
        return std::none_of(held_ids.begin(), held_ids.end(), [&](int id) {
            return requests().get(id).equals("method", "sync") && service.request_is_running(id);
        });
    }));

    const int running = schedule("hold");
    const int finished = schedule("finish");
    const int failed = schedule("fail");
    orv::model registered; // as a page registers a job, before it starts it
    registered.set("method", "finish");
    requests().insert(registered);
    ASSERT_TRUE(held.wait_for_a_make(20s));
    ASSERT_TRUE(eventually([&] {
        return !requests().contains(finished) && requests().get(failed).equals("status", "fail");
    }));

    // A request whose write-back waits behind the transactor.
    hold_the_transactor();
    const int written_back = schedule("finish");
    ASSERT_TRUE(eventually([&] { return service.transaction_queue.size() == 1; }));
    // Neither of these two has a row any more (as after a monitoring round's
    // rows went, a pass still running).
    requests().erase(running);
    requests().erase(written_back);
    held_ids.insert({running, failed, registered.id, written_back});

    requests().next_id = top - 1;
    std::vector<int> given;
    for (int n = 0; n < 6; ++n)
        ASSERT_NO_THROW(given.push_back(schedule("fail"))) << "request " << n;
    std::vector<int> expected = {static_cast<int>(top - 1), static_cast<int>(top)};
    for (int id = 1; expected.size() < given.size(); ++id)
        if (held_ids.count(id) == 0)
            expected.push_back(id);
    EXPECT_EQ(given, expected);
    EXPECT_NE(std::find(given.begin(), given.end(), finished), given.end())
        << "a finished request's id is free again";
    {
        // Ids below the top named earlier requests: what pages followed of
        // those ends.
        std::lock_guard lock(reused_mutex);
        EXPECT_EQ(reused, std::vector<int>(given.begin() + 2, given.end()));
    }

    // The two write-backs of requests whose rows went change nothing, and
    // their ids come back only once the numbering has come round again.
    frames_read.open();
    held.open();
    ASSERT_TRUE(eventually([&] {
        return requests().get(given.back()).equals("status", "fail") &&
               service.transaction_queue.size() == 0;
    }));
    EXPECT_FALSE(requests().contains(running));
    EXPECT_FALSE(requests().contains(written_back));
    for (const int id : given)
        EXPECT_EQ(requests().get(id).get_string("method"), "fail") << id;
    EXPECT_GT(schedule("fail"), given.back());
}

TEST_F(RequestIds, ALoadTellsTheRequestsMadeBeforeItAcrossTheTop) {
    requests().next_id = top;
    orv::model before;
    before.set("method", "finish");
    service.schedule_request(before);
    ASSERT_EQ(static_cast<std::uint32_t>(before.id), top);
    service.clear_models(); // what every load does to the tables
    orv::model after;
    after.set("method", "finish");
    ASSERT_NO_THROW(service.schedule_request(after));
    EXPECT_LT(after.id, before.id);
    EXPECT_TRUE(service.made_before_last_load(before.id));
    EXPECT_FALSE(service.made_before_last_load(after.id));

    // So the row the earlier request read is dropped, the later one's kept.
    orv::model frame(1);
    frame.set("name", "Stage");
    frames().insert(frame);
    for (const auto &[request, name] : {std::pair{before.id, "Old Hall"}, {after.id, "New Hall"}}) {
        orv::model read(1);
        read.set("name", name);
        service.apply_transaction(orv::table_update(frames(), read, request), true);
    }
    EXPECT_EQ(frames().get(1).get_string("name"), "New Hall");
}

// A job a page registered starts once: a second start while it runs would
// put two requests under one id.
TEST_F(RequestIds, ARegisteredJobStartsOnce) {
    start_service();
    orv::model registered;
    registered.set("method", "hold");
    requests().insert(registered);
    orv::model job(registered.id);
    job.set("method", "hold");
    orv::model again = job;
    EXPECT_TRUE(service.start_registered_request(job));
    ASSERT_TRUE(held.wait_for_a_make(20s));
    EXPECT_FALSE(service.start_registered_request(again));
    orv::model never_registered(registered.id + 100);
    never_registered.set("method", "finish");
    EXPECT_FALSE(service.start_registered_request(never_registered));
    EXPECT_FALSE(requests().contains(never_registered.id));
    held.open();
    EXPECT_TRUE(eventually([&] { return !requests().contains(registered.id); }));
}

} // namespace
