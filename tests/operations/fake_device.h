#pragma once
// A device that answers from fields the test sets, for the registry, login
// and discovery tests: no amplifier, no network.
#include "devices/device.h"
#include "operations/device_makers.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

class fake_device : public orv::amp::device {
public:
    // What the device was made from.
    std::string made_from;
    // A server that asks for a login under `banner` until it gets these.
    bool wants_login = false;
    std::string banner;
    std::string accepted_user;
    std::string accepted_password;
    // The server gives no verdict on a login: the device is neither logged
    // in nor asking afterwards.
    bool no_verdict = false;
    float version = 7.0f;
    float minimum = 7.0f;

    // What its maker was given to log in with (Tesira devices).
    orv::tesira_login_hooks login_hooks;

    // What it was given, in order.
    std::vector<std::pair<std::string, std::string>> logins_given;
    int version_reads = 0;
    int table_builds = 0;

    bool login_required(std::string &name) override {
        std::lock_guard lock(mutex_);
        if (!wants_login || logged_in_ || unanswered_)
            return false;
        name = banner;
        return true;
    }
    void set_login(const std::string &user, const std::string &password) override {
        std::lock_guard lock(mutex_);
        logins_given.emplace_back(user, password);
        unanswered_ = no_verdict;
        logged_in_ = !no_verdict && user == accepted_user && password == accepted_password;
    }
    bool is_connected() override {
        std::lock_guard lock(mutex_);
        return wants_login ? logged_in_ : !is_offline();
    }
    float dico_version() override {
        ++version_reads;
        return version;
    }
    float min_req_dico_version() const override { return minimum; }
    void build_param_table() override {
        ++table_builds;
        params_valid = true;
    }

    void enable_caching() override {}
    void disable_caching() override {}
    std::uint32_t get_params(const orv::amp::param_block &, std::vector<std::uint32_t> &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t put_params(const orv::amp::param_block &,
                             const std::vector<std::uint32_t> &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_monitor_params(std::vector<int> &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_name(std::string &) override { return orv::amp::status_unsupported; }
    std::uint32_t set_name(const std::string &) override { return orv::amp::status_unsupported; }
    std::uint32_t get_channel_names(std::vector<std::string> &) override { return 0; }
    std::uint32_t get_routed_names(std::vector<std::string> &) override { return 0; }
    std::uint32_t soft_reset() override { return orv::amp::status_unsupported; }
    std::uint32_t set_channel_names(const std::vector<std::string> &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_mute(unsigned, int &) override { return orv::amp::status_unsupported; }
    std::uint32_t set_mute(unsigned, unsigned) override { return orv::amp::status_unsupported; }
    std::uint32_t set_power(unsigned) override { return orv::amp::status_unsupported; }
    std::uint32_t get_power_status(int &) override { return orv::amp::status_unsupported; }
    std::uint32_t get_model(int &, std::string &, std::string &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_bridge_mode(unsigned, int &, bool &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_channel_labels(int, std::string &, std::string &) override { return 0; }
    std::uint32_t set_ptg2_ref_impedances(unsigned, float, float) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t set_ptg2_signal(unsigned, unsigned, unsigned, float, float) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t set_ptg2_factors(unsigned, float, float) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t set_ptg2_signal_all(unsigned, unsigned, float, float) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t start_ptg2_calibration(orv::amp::ptg2_calibration_mask) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t is_ptg2_calibration_done(orv::amp::ptg2_calibration_mask, int &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t enable_ptg2(int, unsigned, unsigned) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_calibration_results(unsigned, orv::amp::ptg2_calibration_result &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t get_single_param(const orv::amp::param_descriptor &,
                                   orv::amp::param_value &) override {
        return orv::amp::status_unsupported;
    }
    std::uint32_t put_single_param(const orv::amp::param_descriptor &,
                                   const std::string &) override {
        return orv::amp::status_unsupported;
    }

private:
    std::mutex mutex_;
    bool logged_in_ = false;
    bool unanswered_ = false; // the last login got no verdict
};

// Device makers that make fake devices and remember them; a Tesira server
// listed in `servers` asks for a login as told there.
struct fake_devices {
    struct server {
        std::string banner;
        std::string user;
        std::string password;
    };
    std::map<std::string, server> servers;
    float version = 7.0f;         // of the Mirel devices made
    float tesira_version = 19.0f; // of the Tesira devices made
    // How long making each Mirel device takes (a rebuild waiting for an amplifier).
    std::chrono::milliseconds mirel_make_delay{0};
    // Runs before each Mirel device is made (on the making thread), to hold
    // the makers until something the test waits for has happened.
    std::function<void()> before_mirel_make;
    // Mirel devices made as amplifiers that left their first exchange unanswered.
    bool mirel_silent = false;
    // Mirel devices being made at once: now, and the most seen.
    std::atomic<int> mirel_making{0};
    std::atomic<int> most_mirel_making{0};
    std::vector<orv::discovered_amplifier> amplifiers;
    std::vector<std::shared_ptr<fake_device>> made;
    std::vector<std::string> interfaces_set;
    std::mutex mutex; // devices are made side by side

    orv::device_makers makers();
    std::shared_ptr<fake_device> made_for(const std::string &what) const;
};

} // namespace tovo_test
