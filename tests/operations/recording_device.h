#pragma once
// An amplifier for the operation tests: every call is recorded as one line of
// text, and every answer is scripted by the test. It stands in for any
// family; the family-specific reads answer as the test sets them.
#include "devices/device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovo_test {

orv::amp::param_descriptor descriptor(const std::string &key, int scope, int channel,
                                      bool read_only = false);
// One descriptor per channel 0..3 with the key.
std::vector<orv::amp::param_descriptor> channel_descriptors(const std::string &key,
                                                            bool read_only = false);

class recording_device : public orv::amp::device {
public:
    // Its table is built: it answers its capabilities as the fields say.
    recording_device() { params_valid = true; }

    // ---- what the device answers ----
    std::vector<orv::amp::param_descriptor> all_params_list;
    std::vector<orv::amp::param_descriptor> live_params_list;
    std::uint32_t param_list_code = 0;
    // Raw values by "key/channel"; a descriptor without one answers 13.
    std::map<std::string, orv::amp::param_value> values;
    // Codes by "key/channel" that those reads answer in place of a value.
    std::map<std::string, std::uint32_t> value_codes;
    // Answer of the nth put_single_param (counted from 1); 0 when absent.
    std::map<int, std::uint32_t> put_codes;
    // put_single_param throws for this text (a value it cannot convert).
    std::string unconvertible_text = "not-a-number";

    std::vector<int> monitor_values;
    std::uint32_t monitor_code = 0;
    std::string name = "amp one";
    std::uint32_t name_code = 0;
    std::vector<std::string> channel_names;
    std::uint32_t channel_names_code = 0;
    // Answers of set_name and set_channel_names (0: accepted; a Tesira
    // device answers "unsupported" to set_channel_names unless this is set).
    std::uint32_t set_name_code = 0;
    std::uint32_t set_channel_names_code = 0;
    int model_code = 5;
    std::string model_name = "VX-P T/Ta";
    std::string frame_type = "tesira";
    std::uint32_t model_read_code = 0;
    int power = 1;
    std::uint32_t power_code = 0;
    int mutes[4] = {0, 1, 0, 0};
    std::uint32_t mute_code = 0;
    // Bridge reads answer 1 (unsupported) unless set.
    std::vector<int> bridged;
    int bridge_fail_channel = -1;
    float version = 7.0f;
    float minimum_version = 7.0f;
    bool wants_login = false;
    // False once the device has lost its link (a Tesira server gone).
    std::atomic<bool> connected{true};

    // ---- what it was asked ----
    std::vector<std::string> calls() const;
    std::size_t count(const std::string &prefix) const;
    // Forgets the calls; put_codes count from 1 again.
    void clear_calls();
    // Calls (from any thread) must wait for this before they return.
    std::function<void()> on_call;

    // ---- orv::amp::device ----
    void enable_caching() override;
    void disable_caching() override;
    std::uint32_t get_monitor_params(std::vector<int> &values) override;
    std::uint32_t get_name(std::string &out) override;
    std::uint32_t set_name(const std::string &text) override;
    std::uint32_t get_channel_names(std::vector<std::string> &names) override;
    std::uint32_t get_routed_names(std::vector<std::string> &names) override;
    bool login_required(std::string &banner) override;
    std::uint32_t set_channel_names(const std::vector<std::string> &names) override;
    std::uint32_t get_mute(unsigned channel, int &value) override;
    std::uint32_t set_mute(unsigned channel, unsigned state) override;
    std::uint32_t get_power_status(int &value) override;
    std::uint32_t get_model(int &code, std::string &name, std::string &type) override;
    std::uint32_t get_bridge_mode(unsigned channel, int &bridge, bool &controls) override;
    std::uint32_t get_channel_labels(int channel, std::string &module_label,
                                     std::string &output_label) override;
    std::uint32_t get_param_list(int which, std::vector<orv::amp::param_descriptor> &list) override;
    std::uint32_t get_single_param(const orv::amp::param_descriptor &d,
                                   orv::amp::param_value &value) override;
    std::uint32_t put_single_param(const orv::amp::param_descriptor &d,
                                   const std::string &text) override;
    float dico_version() override { return version; }
    float min_req_dico_version() const override { return minimum_version; }
    // Not used by these operations: answer "unsupported".
    std::uint32_t get_params(const orv::amp::param_block &, std::vector<std::uint32_t> &) override;
    std::uint32_t put_params(const orv::amp::param_block &,
                             const std::vector<std::uint32_t> &) override;
    std::uint32_t soft_reset() override;
    void set_login(const std::string &, const std::string &) override {}
    bool is_connected() override { return connected && !is_offline(); }
    std::uint32_t set_power(unsigned) override;
    std::uint32_t set_ptg2_ref_impedances(unsigned, float, float) override;
    std::uint32_t set_ptg2_signal(unsigned, unsigned, unsigned, float, float) override;
    std::uint32_t set_ptg2_factors(unsigned, float, float) override;
    std::uint32_t set_ptg2_signal_all(unsigned, unsigned, float, float) override;
    std::uint32_t start_ptg2_calibration(orv::amp::ptg2_calibration_mask) override;
    std::uint32_t is_ptg2_calibration_done(orv::amp::ptg2_calibration_mask, int &) override;
    std::uint32_t enable_ptg2(int, unsigned, unsigned) override;
    std::uint32_t get_calibration_results(unsigned, orv::amp::ptg2_calibration_result &) override;

protected:
    void record(const std::string &call);

private:
    mutable std::mutex calls_mutex_;
    std::vector<std::string> calls_;
    int puts_ = 0;
};

} // namespace tovo_test
