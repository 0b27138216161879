#pragma once
// A device with no amplifier behind it, for tests of code that takes an
// orv::amp::device: every operation answers a fixed code, get_params answers
// the words a test gives it, and the table build fills the lists a test gives
// it (or fails), counting its runs.
#include <atomic>
#include <string>
#include <vector>

#include "devices/device.h"

namespace orv::amp::testing {

class fake_device : public device {
public:
    // What get_params answers.
    std::uint32_t params_code = status_ok;
    std::vector<std::uint32_t> params_words;
    std::vector<param_block> blocks_read;

    // What a table build fills in; it fails while build_fails is set.
    std::vector<param_descriptor> table_all;
    std::vector<param_descriptor> table_live;
    std::atomic<bool> build_fails{false};
    std::atomic<int> builds{0};

    void enable_caching() override {}
    void disable_caching() override {}
    std::uint32_t get_params(const param_block &block, std::vector<std::uint32_t> &words) override {
        blocks_read.push_back(block);
        if (params_code == status_ok) {
            words = params_words;
        }
        return params_code;
    }
    std::uint32_t put_params(const param_block &, const std::vector<std::uint32_t> &) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t get_monitor_params(std::vector<int> &) override { return status_unsupported; }
    std::uint32_t get_name(std::string &) override { return status_ok; }
    std::uint32_t set_name(const std::string &) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t get_channel_names(std::vector<std::string> &) override { return status_ok; }
    std::uint32_t get_routed_names(std::vector<std::string> &) override { return status_ok; }
    std::uint32_t soft_reset() override { return refuse_write() ? status_failed : status_ok; }
    bool login_required(std::string &) override { return false; }
    void set_login(const std::string &, const std::string &) override {}
    bool is_connected() override { return !is_offline(); }
    std::uint32_t set_channel_names(const std::vector<std::string> &names) override {
        return refuse_write() || names.size() != 4 ? status_failed : status_ok;
    }
    std::uint32_t get_mute(unsigned, int &muted) override {
        muted = 0;
        return status_ok;
    }
    std::uint32_t set_mute(unsigned, unsigned) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t set_power(unsigned) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t get_power_status(int &state) override {
        state = 1;
        return status_ok;
    }
    std::uint32_t get_model(int &code, std::string &name, std::string &frame_type) override {
        code = 4;
        name = "fake";
        frame_type = "mirel";
        return status_ok;
    }
    std::uint32_t get_bridge_mode(unsigned, int &, bool &) override { return status_unsupported; }
    std::uint32_t get_channel_labels(int, std::string &, std::string &) override {
        return status_ok;
    }
    std::uint32_t set_ptg2_ref_impedances(unsigned, float, float) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t set_ptg2_signal(unsigned, unsigned, unsigned, float, float) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t set_ptg2_factors(unsigned, float, float) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t set_ptg2_signal_all(unsigned, unsigned, float, float) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t start_ptg2_calibration(ptg2_calibration_mask) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t is_ptg2_calibration_done(ptg2_calibration_mask, int &done) override {
        done = 1;
        return status_ok;
    }
    std::uint32_t enable_ptg2(int, unsigned, unsigned) override {
        return refuse_write() ? status_failed : status_ok;
    }
    std::uint32_t get_calibration_results(unsigned, ptg2_calibration_result &) override {
        return status_ok;
    }
    std::uint32_t get_single_param(const param_descriptor &, param_value &) override {
        return status_unsupported;
    }
    std::uint32_t put_single_param(const param_descriptor &, const std::string &) override {
        return refuse_write() ? status_failed : status_ok;
    }
    float min_req_dico_version() const override { return 7.0f; }

    void build_param_table() override {
        std::lock_guard<std::mutex> lock(params_mutex);
        if (params_valid.load()) {
            return;
        }
        ++builds;
        all_params.clear();
        live_params.clear();
        if (build_fails.load()) {
            return;
        }
        all_params = table_all;
        live_params = table_live;
        params_valid.store(true);
    }

    // Exposed for tests of the streak rules.
    using device::clear_failures;
    using device::count_failure;
};

} // namespace orv::amp::testing
