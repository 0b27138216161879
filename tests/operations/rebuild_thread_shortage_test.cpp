// A rebuild under a task limit (tests/support/thread_limit.h): the devices
// of a large project are made on the threads that could be started, the
// rebuilding one at least, never the end of the backend.
#include "operations/device_registry.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"
#include "tests/support/thread_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

class RebuildShortOfThreads : public tovo_test::registry_fixture {};

constexpr const char *refusal = "Device rebuild: no thread could be started";

TEST_F(RebuildShortOfThreads, EveryDeviceIsMadeOnTheThreadsThatCouldBeStarted) {
    constexpr int amplifiers = 300;
    for (int n = 0; n < amplifiers; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "0000002a:%08x", 0x100 + n);
        add_frame({{"frame_type", "mirel"}, {"device_id", name}, {"module_class", "5"}});
    }
    fakes.mirel_make_delay = std::chrono::milliseconds(2);
    for (const long threads_to_be_had : {0L, 6L}) {
        SCOPED_TRACE("threads to be had: " + std::to_string(threads_to_be_had));
        tovo_test::log_capture log;
        fakes.made.clear();
        fakes.most_mirel_making = 0;
        // Every maker waits until a start has been refused: threads that
        // took their items and ended would otherwise leave room under the
        // limit for every start the rebuild tries (a thread starts slowly
        // under a sanitizer, and an item takes 2 ms).
        std::atomic<bool> refused{false};
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        fakes.before_mirel_make = [&] {
            while (!refused && std::chrono::steady_clock::now() < bound) {
                refused = log.contains(refusal);
                if (!refused)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        {
            const tovo_test::thread_limit limit(threads_to_be_had);
            orv::generate_devices(service, false);
        }
        fakes.before_mirel_make = nullptr;
        EXPECT_EQ(fakes.made.size(), static_cast<std::size_t>(amplifiers));
        std::shared_ptr<orv::amp::device> device;
        EXPECT_EQ(orv::find_device(service, "0000002a:0000012b", device), 0);
        EXPECT_LE(fakes.most_mirel_making.load(), threads_to_be_had + 1);
        const std::string text = log.text();
        EXPECT_NE(text.find(refusal), std::string::npos) << text;
    }
}

} // namespace
