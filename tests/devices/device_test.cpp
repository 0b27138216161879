#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/devices/fake_device.h"

namespace {

using orv::amp::param_descriptor;
using orv::amp::testing::fake_device;

param_descriptor row(const char *key) {
    param_descriptor d;
    d.key = key;
    return d;
}

TEST(Device, FreshDeviceIsOnlineCurrentAndVersionless) {
    fake_device device;
    EXPECT_FALSE(device.is_old_fw_detected());
    EXPECT_FALSE(device.is_offline());
    EXPECT_EQ(device.dico_version(), 0.0f);
    EXPECT_EQ(device.last_access_ms.load(), 0);
    EXPECT_FALSE(device.params_valid.load());
}

TEST(Device, ThirdCountedFailureInARowMakesItOffline) {
    fake_device device;
    device.count_failure();
    device.count_failure();
    EXPECT_FALSE(device.is_offline());
    device.count_failure();
    EXPECT_TRUE(device.is_offline());
    device.clear_failures();
    EXPECT_FALSE(device.is_offline());

    EXPECT_EQ(device.set_offline(), 0u);
    EXPECT_TRUE(device.is_offline());
    EXPECT_EQ(device.timeout_streak.load(), 3u);
    EXPECT_FALSE(device.is_connected());
}

TEST(Device, OldFirmwareFlagFollowsItsSetterOnly) {
    fake_device device;
    device.set_old_fw_detected(true);
    EXPECT_TRUE(device.is_old_fw_detected());
    EXPECT_EQ(device.set_mute(0, 1), 1u);
    int muted = -1;
    EXPECT_EQ(device.get_mute(0, muted), 0u);
    device.set_old_fw_detected(false);
    EXPECT_EQ(device.set_mute(0, 1), 0u);
}

TEST(Device, ParamListBuildsOnDemandAndHandsOutCopies) {
    fake_device device;
    device.table_all = {row("a"), row("b"), row("c")};
    device.table_live = {row("b")};
    device.build_fails = true;

    std::vector<param_descriptor> out = {row("untouched")};
    EXPECT_EQ(device.get_param_list(0, out), orv::amp::status_unsupported);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key, "untouched");

    device.build_fails = false;
    EXPECT_EQ(device.get_param_list(0, out), 0u);
    EXPECT_EQ(out, device.table_all);
    for (const int which : {1, -1, 7}) {
        EXPECT_EQ(device.get_param_list(which, out), 0u);
        EXPECT_EQ(out, device.table_live) << which;
    }
    EXPECT_EQ(device.builds.load(), 2); // once failed, once built, never again
}

TEST(Device, ConcurrentFirstCallsBuildOnce) {
    fake_device device;
    device.table_all.assign(143, row("x"));
    device.table_live.assign(35, row("x"));
    std::vector<std::thread> threads;
    std::vector<std::size_t> sizes(8);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        threads.emplace_back([&, i] {
            std::vector<param_descriptor> out;
            if (device.get_param_list(0, out) == 0) {
                sizes[i] = out.size();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(device.builds.load(), 1);
    for (const std::size_t size : sizes) {
        EXPECT_EQ(size, 143u);
    }
}

TEST(Device, CalibrationMaskBits) {
    EXPECT_EQ(orv::amp::ptg2_calibration_bit(0, 0), 0x1u);
    EXPECT_EQ(orv::amp::ptg2_calibration_bit(1, 2), 0x40u);
    EXPECT_EQ(orv::amp::ptg2_calibration_bit(2, 3), 0x800u);
    EXPECT_EQ(orv::amp::ptg2_channel_calibrations(1), 0x222u);
    EXPECT_EQ((orv::amp::param_block{4, 1540, 1589}.word_count()), 50u);
}

} // namespace
