// A rebuild under a task limit (tests/support/thread_limit.h): the devices
// of a large project are made on the threads that could be started, the
// rebuilding one at least, never the end of the backend.
#include "operations/device_registry.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"
#include "tests/support/thread_limit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class RebuildShortOfThreads : public tovo_test::registry_fixture {};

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
        {
            const tovo_test::thread_limit limit(threads_to_be_had);
            orv::generate_devices(service, false);
        }
        EXPECT_EQ(fakes.made.size(), static_cast<std::size_t>(amplifiers));
        std::shared_ptr<orv::amp::device> device;
        EXPECT_EQ(orv::find_device(service, "0000002a:0000012b", device), 0);
        EXPECT_LE(fakes.most_mirel_making.load(), threads_to_be_had + 1);
        const std::string text = log.text();
        EXPECT_NE(text.find("Device rebuild: no thread could be started"), std::string::npos)
            << text;
    }
}

} // namespace
