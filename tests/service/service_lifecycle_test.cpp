// The running service: worker threads, the working-copy load at start, bad
// requests that fail without stopping anything, and the stop that applies
// every finished write-back before its final save.
#include "tests/service/service_fixture.h"

#include "backend/service/configuration_handlers.h"
#include "common/logger.h"
#include "tests/model/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace {

using tovo_test::read_text_file;
using tovo_test::service_fixture;

class ServiceLifecycle : public service_fixture {
protected:
    orv::generic_model &requests() { return service.get_generic_model("requests"); }

    bool request_finished(int id, const std::string &status) {
        return eventually([&] {
            try {
                return requests().get(id).equals("status", status);
            } catch (const orv::model_not_found &) {
                return status == "erased";
            }
        });
    }
};

TEST_F(ServiceLifecycle, FirstStartLoadsTheTemplateAndStopSaves) {
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    EXPECT_EQ(read_text_file(configuration_path), read_text_file(template_path));

    orv::model frame; // a new row: the transactor inserts it
    frame.set("name", "amp");
    service.transaction_queue.push({service.get_generic_model("frames"), frame});
    service.stop();
    started = false;
    EXPECT_NE(read_text_file(configuration_path)
                  .find("<frames><frame><name>amp</name><id>1</id></frame></frames>"),
              std::string::npos);
}

TEST_F(ServiceLifecycle, BadFrameIdFailsAndTheNextRequestStillRuns) {
    std::vector<orv::request_handler_entry> handlers = service.request_handlers();
    handlers.push_back({"throws", "wait", [](orv::model &request, orv::api &) {
                            request.get_string("device_id"); // missing: std::out_of_range
                        }});
    service.set_request_handlers(handlers);
    start_service();

    orv::model bad;
    bad.set("method", "get");
    bad.set("frame_id", "abc");
    service.schedule_request(bad);
    orv::model throwing;
    throwing.set("method", "throws");
    service.schedule_request(throwing);
    orv::model next;
    next.set("method", "import_config");
    service.schedule_request(next); // no data: a handled "fail"

    EXPECT_TRUE(request_finished(bad.id, "fail"));
    EXPECT_TRUE(request_finished(throwing.id, "fail"));
    EXPECT_TRUE(request_finished(next.id, "fail"));
    EXPECT_FALSE(service.quit_flag);

    orv::model save;
    save.set("method", "export_config"); // no mode: throws inside the handler
    service.schedule_request(save);
    EXPECT_TRUE(request_finished(save.id, "fail"));
    orv::model unknown;
    unknown.set("method", "frobnicate");
    service.schedule_request(unknown);
    orv::model empty_import;
    empty_import.set("method", "import_config");
    empty_import.set("data", "empty configuration");
    service.schedule_request(empty_import);
    EXPECT_TRUE(request_finished(empty_import.id, "erased"));
    EXPECT_TRUE(requests().get(unknown.id).equals("status", "wait"));
}

TEST_F(ServiceLifecycle, MonitorKeepsOneSyncPending) {
    start_service();
    auto monitor_syncs = [&] { return requests().find_all("direction", "get_monitor").size(); };
    ASSERT_TRUE(eventually([&] { return monitor_syncs() == 1; }));
    // No sync handler in this program yet: the sync stays pending, and the
    // monitor schedules no second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(monitor_syncs(), 1u);
}

// Finished requests leave `requests` in bursts; the pages still hear of every
// write-back in the order the transaction queue held them.
TEST_F(ServiceLifecycle, PagesHearOfWriteBacksInQueueOrder) {
    std::vector<std::string> changed_names;
    orv::service_hooks hooks = service.hooks();
    hooks.build_notification = [&changed_names](const std::string &table, const orv::model &row,
                                                const std::vector<std::string> &changed) {
        if (table == "requests" && row.equals("method", "frobnicate"))
            for (const auto &name : changed)
                changed_names.push_back(name);
        return "events:" + table + ":" + std::to_string(row.id);
    };
    service.set_hooks(hooks);
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    orv::generic_model &frames = service.get_generic_model("frames");
    orv::model frame(1);
    frames.insert(frame);
    std::vector<int> ids;
    for (int i = 0; i < 40; ++i) {
        orv::model request;
        request.set("method", "frobnicate");
        request.set("status", "wait");
        requests().insert(request); // not queued: only its write-back comes
        ids.push_back(request.id);
    }
    take_messages();

    // A burst: twenty finished requests, a frame change, twenty more.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == ids.size() / 2) {
            orv::model change(1);
            change.set("name", "amp");
            service.transaction_queue.push({frames, change});
            expected.push_back("events:frames:1");
        }
        orv::model done = requests().get(ids[i]);
        done.set("status", "done");
        service.transaction_queue.push({requests(), std::move(done)});
        expected.push_back("events:requests:" + std::to_string(ids[i]));
    }

    // What else runs meanwhile (the working-copy load, the monitor's sync)
    // is left out.
    const std::set<std::string> ours(expected.begin(), expected.end());
    std::vector<std::string> events;
    ASSERT_TRUE(eventually([&] {
        for (const auto &message : take_messages())
            if (ours.count(message))
                events.push_back(message);
        return events.size() >= expected.size();
    }));
    EXPECT_EQ(events, expected);
    for (const int id : ids)
        EXPECT_FALSE(requests().contains(id));
    // Each finished request changed its status only.
    EXPECT_EQ(changed_names, std::vector<std::string>(ids.size(), "status"));
}

TEST_F(ServiceLifecycle, StopAppliesQueuedWriteBacksBeforeSaving) {
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    orv::generic_model &frames = service.get_generic_model("frames");
    for (int id = 1; id <= 200; ++id) {
        orv::model frame(id);
        frames.insert(frame);
    }
    for (int id = 1; id <= 200; ++id) {
        orv::model change(id);
        change.set("name", "frame " + std::to_string(id));
        service.transaction_queue.push({frames, change});
    }
    service.stop();
    started = false;
    const std::string saved = read_text_file(configuration_path);
    EXPECT_NE(saved.find("<id>200</id><name>frame 200</name>"), std::string::npos);
    EXPECT_TRUE(take_messages().back() == "shutting_down");
}

// A change that reaches the transactor once the stop has begun is saved by
// the stop's own save, never by an autosave besides it: a large project
// would be written twice while the user waits for the backend to end.
TEST_F(ServiceLifecycle, NoAutosaveOnceTheStopHasBegun) {
    std::atomic<bool> running{false};
    std::vector<orv::request_handler_entry> handlers = service.request_handlers();
    handlers.push_back({"late_change", "wait", [&](orv::model &, orv::api &api) {
                            running = true;
                            for (int waited = 0; !api.quit_flag && waited < 20000; waited += 5)
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            orv::model change(1);
                            change.set("name", "changed during the stop");
                            api.transaction_queue.push({api.get_generic_model("frames"), change});
                        }});
    service.set_request_handlers(handlers);
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    orv::model frame(1);
    service.get_generic_model("frames").insert(frame);
    orv::model late;
    late.set("method", "late_change");
    service.schedule_request(late);
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    clock_seconds += 60; // any save now is due

    tovo_test::log_capture log;
    service.stop();
    started = false;
    const std::string text = log.text();
    EXPECT_EQ(text.find("Writing configuration to disk..."), std::string::npos) << text;
    EXPECT_EQ(text.find("Saving data model once more..."), std::string::npos) << text;
    EXPECT_NE(read_text_file(configuration_path).find("<name>changed during the stop</name>"),
              std::string::npos);
}

TEST_F(ServiceLifecycle, StopWhoseSaveFailsTellsThePagesAndSaysSo) {
    service.set_configuration_path(folder + "/missing-folder/configuration_tovo.xml");
    start_service();
    // The pages hear of the load just after it is marked done.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> messages = take_messages();
        return std::find(messages.begin(), messages.end(), "working_copy_loaded") != messages.end();
    }));
    EXPECT_FALSE(service.stop());
    started = false;
    // The pages hear of it before they are told that the backend stops.
    EXPECT_EQ(take_messages(), (std::vector<std::string>{"save_failed", "shutting_down"}));
}

} // namespace

namespace {

// A web server whose stop waits, as civetweb's does, for every page's sender.
class page_waiting_server : public orv::web_server {
public:
    explicit page_waiting_server(std::thread &sender) : sender_(sender) {}
    ~page_waiting_server() override { stop(); }
    void stop() override {
        if (sender_.joinable())
            sender_.join();
    }
    std::string version() const override { return "test"; }

private:
    std::thread &sender_;
};

TEST(ServiceWithoutStop, DestroyingItEndsTheOpenPages) {
    orv::client_queue page;
    std::thread sender;
    std::atomic<bool> sender_ended{false};
    {
        orv::api service;
        orv::service_hooks hooks;
        hooks.start_web_server = [&](orv::api &, const std::string &) {
            return std::make_unique<page_waiting_server>(sender);
        };
        service.set_hooks(std::move(hooks));
        service.add_generic_model("requests");
        ASSERT_TRUE(service.start(""));
        service.add_client_queue(&page);
        sender = std::thread([&] {
            std::string text;
            while (page.pop(text)) {
            }
            sender_ended = true;
        });
        // No stop(): a test that failed half-way, or an early return.
    }
    EXPECT_TRUE(sender_ended);
    if (sender.joinable())
        sender.join();
}

} // namespace
