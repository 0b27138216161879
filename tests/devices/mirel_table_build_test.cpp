/*
 * Drives build_mirel_param_table through a fake device whose model read answers as scripted,
 * counting model and version reads so the tests can see when a table is built, when a build is
 * held back and retried, and how the model reply moves the timeout streak and the offline state.
 * get_param_list builds the table on first use. The tests check that list 0 holds 143 descriptors
 * and list 1 holds 35. The last test checks that concurrent first calls trigger a single build.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "devices/mirel_table_build.h"
#include "tests/devices/fake_device.h"

namespace {

using orv::amp::param_descriptor;

// A Mirel-like device whose model command answers as scripted; like the real
// text command, an unanswered one counts itself into the timeout streak.
class scripted_mirel : public orv::amp::testing::fake_device {
public:
    // 0 lets the model read succeed with model_code; any other value is returned as the read's
    // failing status.
    std::atomic<std::uint32_t> model_reply{0};
    std::atomic<int> model_code{4};
    std::atomic<int> model_reads{0};
    std::atomic<int> version_reads{0};

    // The first lambda stands in for the model read: it returns a status and, on success, writes
    // the model code; the second only counts version reads.
    void build_param_table() override {
        orv::amp::build_mirel_param_table(
            *this,
            [this](int &code) {
                ++model_reads;
                if (model_reply != 0) {
                    // Only an unanswered read counts a failure itself; other failing statuses
                    // leave the streak to the table build.
                    if (model_reply == orv::amp::status_no_reply) {
                        count_failure();
                    }
                    return model_reply.load();
                }
                code = model_code;
                return 0u;
            },
            [this] { ++version_reads; });
    }
};

TEST(MirelTableBuild, ReachableDeviceGetsTheWholeTable) {
    struct model_case {
        int code;
        bool ptg2;
    };
    // Codes 3, 4 and 5 turn PTG2 support on; 6 and 0 leave it off, while the table sizes stay the
    // same for every code.
    for (const model_case c : {model_case{4, true}, {3, true}, {5, true}, {6, false}, {0, false}}) {
        scripted_mirel device;
        device.model_code = c.code;
        // Preset so the check below shows that a successful build clears an earlier streak.
        device.timeout_streak = 2;
        std::vector<param_descriptor> all, live;
        ASSERT_EQ(device.get_param_list(0, all), 0u) << c.code;
        ASSERT_EQ(device.get_param_list(1, live), 0u);
        EXPECT_EQ(all.size(), 143u);
        EXPECT_EQ(live.size(), 35u);
        EXPECT_EQ(device.ptg2_support.load(), c.ptg2) << c.code;
        EXPECT_TRUE(device.params_valid.load());
        EXPECT_EQ(device.timeout_streak.load(), 0u);
        EXPECT_EQ(device.version_reads.load(), 1);
        EXPECT_GT(device.last_access_ms.load(), 0);
    }
}

TEST(MirelTableBuild, SilentDeviceGoesOfflineAndIsThenTriedOnlyEvery15Seconds) {
    scripted_mirel device;
    device.model_reply = orv::amp::status_no_reply;
    // One unanswered build leaves the streak at 2, which is not yet offline.
    device.build_param_table(); // as the constructor does
    EXPECT_EQ(device.timeout_streak.load(), 2u);
    EXPECT_FALSE(device.is_offline());

    std::vector<param_descriptor> out;
    // With no table, get_param_list tries once more and fails with status_unsupported; that second
    // unanswered read takes the streak to 4 and the device offline.
    EXPECT_EQ(device.get_param_list(0, out), orv::amp::status_unsupported);
    EXPECT_EQ(device.timeout_streak.load(), 4u);
    EXPECT_TRUE(device.is_offline());
    EXPECT_EQ(device.model_reads.load(), 2);

    EXPECT_EQ(device.get_param_list(0, out), orv::amp::status_unsupported);
    EXPECT_EQ(device.model_reads.load(), 2); // held back: nothing sent

    // Once 15 s have passed since the last attempt it tries again, and an
    // answer brings the device back with its table.
    device.last_access_ms = orv::amp::device::monotonic_ms() - orv::amp::offline_table_retry_ms;
    // The last-access time is moved back one full retry period, so the next call is allowed to
    // send the model read again.
    device.model_reply = 0;
    EXPECT_EQ(device.get_param_list(0, out), 0u);
    EXPECT_EQ(device.model_reads.load(), 3);
    EXPECT_EQ(out.size(), 143u);
    EXPECT_FALSE(device.is_offline());
}

// A refused model read leaves the streak at 0, the table invalid and the version unread.
TEST(MirelTableBuild, OtherModelReadFailuresDoNotCountTwice) {
    scripted_mirel device;
    device.model_reply = orv::amp::status_not_acknowledged;
    device.build_param_table();
    EXPECT_EQ(device.timeout_streak.load(), 0u);
    EXPECT_FALSE(device.params_valid.load());
    EXPECT_EQ(device.version_reads.load(), 0);
}

// Eight threads ask for the table at once; one model read shows one build, and each thread must
// still get all 143 descriptors.
TEST(MirelTableBuild, ConcurrentFirstCallsBuildOnceAndAllSeeTheTable) {
    scripted_mirel device;
    std::vector<std::thread> threads;
    std::vector<std::size_t> sizes(8);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        threads.emplace_back([&, i] {
            std::vector<param_descriptor> out;
            // A failed call leaves its size at 0, so the check below fails for that thread.
            if (device.get_param_list(0, out) == 0) {
                sizes[i] = out.size();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(device.model_reads.load(), 1);
    for (const std::size_t size : sizes) {
        EXPECT_EQ(size, 143u);
    }
}

} // namespace
