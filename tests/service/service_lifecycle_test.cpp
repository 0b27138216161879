// The running service: worker threads, the working-copy load at start, bad
// requests that fail without stopping anything, and the stop that applies
// every finished write-back before its final save.
#include "tests/service/service_fixture.h"

#include "backend/service/configuration_handlers.h"
#include "common/logger.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(eventually([&] { return service.get_generic_model("settings").contains(1); }));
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

TEST_F(ServiceLifecycle, StopAppliesQueuedWriteBacksBeforeSaving) {
    start_service();
    ASSERT_TRUE(eventually([&] { return service.get_generic_model("settings").contains(1); }));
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

} // namespace
