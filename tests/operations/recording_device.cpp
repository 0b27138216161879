/*
 * Implements the scripted test amplifier. Each recorded override first appends one text line
 * naming the call and its arguments under calls_mutex_, then runs on_call outside the lock, and
 * answers from the public fields the test filled. Most reads return a set nonzero code in place of
 * a value. Per-parameter answers are looked up by a "key/channel" string, and puts are numbered so
 * a test can make a chosen one fail. The block, reset, power and PTG2 calls are not recorded and
 * always answer status_unsupported.
 */
#include "tests/operations/recording_device.h"

namespace tovo_test {

namespace {

// One key serves values, value_codes and the recorded call text: key "gain" on channel 2 gives
// "gain/2".
std::string value_key(const std::string &key, int channel) {
    return key + "/" + std::to_string(channel);
}

} // namespace

// Only these four fields are filled; every other field keeps param_descriptor's default.
orv::amp::param_descriptor descriptor(const std::string &key, int scope, int channel,
                                      bool read_only) {
    orv::amp::param_descriptor d;
    d.key = key;
    d.scope = scope;
    d.channel = channel;
    d.read_only = read_only;
    return d;
}

std::vector<orv::amp::param_descriptor> channel_descriptors(const std::string &key,
                                                            bool read_only) {
    std::vector<orv::amp::param_descriptor> list;
    // Scope is always 1 here, so "vol" yields four scope-1 descriptors on channels 0, 1, 2 and 3.
    for (int c = 0; c < 4; ++c)
        list.push_back(descriptor(key, 1, c, read_only));
    return list;
}

std::vector<std::string> recording_device::calls() const {
    // A copy is returned under the lock, so a test can inspect it while other threads go on
    // recording.
    std::lock_guard lock(calls_mutex_);
    return calls_;
}

std::size_t recording_device::count(const std::string &prefix) const {
    std::lock_guard lock(calls_mutex_);
    std::size_t n = 0;
    // rfind with position 0 can only match at the start, so this is a starts-with test: "get_mute"
    // counts both "get_mute 0" and "get_mute 3", and an empty prefix counts every call.
    for (const std::string &call : calls_)
        if (call.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

void recording_device::clear_calls() {
    std::lock_guard lock(calls_mutex_);
    calls_.clear();
    puts_ = 0;
}

void recording_device::record(const std::string &call) {
    {
        std::lock_guard lock(calls_mutex_);
        calls_.push_back(call);
    }
    // The hook runs after the lock is released, so a hook that blocks, or that calls calls() or
    // count(), cannot deadlock against recording, and other threads can still record while it
    // waits.
    if (on_call)
        on_call();
}

void recording_device::enable_caching() {
    record("enable_caching");
}
void recording_device::disable_caching() {
    record("disable_caching");
}

std::uint32_t recording_device::get_monitor_params(std::vector<int> &out) {
    record("get_monitor_params");
    // The access time is taken before the code check, so a failed monitor read still counts as an
    // access.
    last_access_ms = monotonic_ms();
    // Only code 13 is also counted as unanswered before being returned; any other nonzero code is
    // returned without that.
    if (monitor_code == 13)
        count_unanswered();
    if (monitor_code != 0)
        return monitor_code;
    // Only a successful read clears timeout_streak and copies monitor_values into out.
    timeout_streak = 0;
    out = monitor_values;
    return 0;
}

std::uint32_t recording_device::get_name(std::string &out) {
    record("get_name");
    if (name_code == 0)
        out = name;
    return name_code;
}

std::uint32_t recording_device::set_name(const std::string &text) {
    record("set_name " + text);
    return set_name_code;
}

std::uint32_t recording_device::get_channel_names(std::vector<std::string> &names) {
    record("get_channel_names");
    // The scripted names are appended, not assigned, and even when channel_names_code is nonzero,
    // so the caller gets whatever names already held plus this list.
    names.insert(names.end(), channel_names.begin(), channel_names.end());
    return channel_names_code;
}

std::uint32_t recording_device::get_routed_names(std::vector<std::string> &names) {
    record("get_routed_names");
    // A fixed list whatever the fields say, and always answered with 0.
    names = {"ModA.Dsp1-A", "ModB.Dsp2-B", "Unrouted", "ModC.Dsp4-C"};
    return 0;
}

bool recording_device::login_required(std::string &banner) {
    record("login_required");
    if (wants_login)
        banner = "server";
    return wants_login;
}

std::uint32_t recording_device::set_channel_names(const std::vector<std::string> &names) {
    // The recorded line for {"A", ""} is "set_channel_names [A] []": the brackets keep empty names
    // visible.
    std::string call = "set_channel_names";
    for (const std::string &n : names)
        call += " [" + n + "]";
    record(call);
    if (set_channel_names_code != 0)
        return set_channel_names_code;
    // With no scripted failure, a "tesira" frame_type (the default) answers 0xFFFFFFFF and any
    // other family answers 0.
    return frame_type == "tesira" ? 0xFFFFFFFF : 0;
}

std::uint32_t recording_device::get_mute(unsigned channel, int &value) {
    record("get_mute " + std::to_string(channel));
    if (mute_code != 0)
        return mute_code;
    // channel % 4 wraps any channel into the four mutes: channel 5 reads mutes[1].
    value = mutes[channel % 4];
    return 0;
}

std::uint32_t recording_device::set_mute(unsigned channel, unsigned state) {
    record("set_mute " + std::to_string(channel) + " " + std::to_string(state));
    return 0;
}

std::uint32_t recording_device::get_power_status(int &value) {
    record("get_power_status");
    // A failed read still sets value, to 0.
    value = power_code == 0 ? power : 0;
    return power_code;
}

std::uint32_t recording_device::get_model(int &code, std::string &name_out, std::string &type) {
    record("get_model");
    if (model_read_code != 0)
        return model_read_code;
    code = model_code;
    name_out = model_name;
    type = frame_type;
    return 0;
}

std::uint32_t recording_device::get_bridge_mode(unsigned channel, int &bridge, bool &controls) {
    record("get_bridge_mode " + std::to_string(channel));
    // Outputs stay untouched when this answers 1.
    if (bridged.empty() || static_cast<int>(channel) == bridge_fail_channel)
        return 1;
    // Entries repeat by channel: with bridged {1, 0}, channel 3 reads bridged[1], which is 0;
    // controls is true on even channels.
    bridge = bridged[channel % bridged.size()];
    controls = channel % 2 == 0;
    return 0;
}

std::uint32_t recording_device::get_channel_labels(int channel, std::string &module_label,
                                                   std::string &output_label) {
    record("get_channel_labels " + std::to_string(channel));
    module_label = "mod" + std::to_string(channel);
    output_label = "out" + std::to_string(channel);
    return 0;
}

std::uint32_t recording_device::get_param_list(int which,
                                               std::vector<orv::amp::param_descriptor> &list) {
    record("get_param_list " + std::to_string(which));
    if (param_list_code != 0)
        return param_list_code;
    // which 0 selects all_params_list; any other value selects live_params_list.
    list = which == 0 ? all_params_list : live_params_list;
    return 0;
}

std::uint32_t recording_device::get_single_param(const orv::amp::param_descriptor &d,
                                                 orv::amp::param_value &value) {
    record("get_single_param " + value_key(d.key, d.channel));
    // value_codes is checked first, so a scripted code wins over a value for the same key.
    if (const auto code = value_codes.find(value_key(d.key, d.channel)); code != value_codes.end())
        return code->second;
    const auto found = values.find(value_key(d.key, d.channel));
    if (found == values.end())
        return 13;
    value = found->second;
    return 0;
}

std::uint32_t recording_device::put_single_param(const orv::amp::param_descriptor &d,
                                                 const std::string &text) {
    record("put_single_param " + value_key(d.key, d.channel) + " " + text);
    // The throw comes after recording and before the count, so the call appears in calls() but
    // uses up no put_codes number.
    if (text == unconvertible_text)
        throw std::invalid_argument("stof");
    // Puts are numbered from 1: with put_codes {{2, 5}}, the second put answers 5, and the first
    // and third answer 0.
    const auto found = put_codes.find(++puts_);
    return found == put_codes.end() ? 0 : found->second;
}

namespace {
// The one answer shared by every unrecorded override below.
constexpr std::uint32_t unsupported = orv::amp::status_unsupported;
}

std::uint32_t recording_device::get_params(const orv::amp::param_block &,
                                           std::vector<std::uint32_t> &) {
    return unsupported;
}
std::uint32_t recording_device::put_params(const orv::amp::param_block &,
                                           const std::vector<std::uint32_t> &) {
    return unsupported;
}
std::uint32_t recording_device::soft_reset() {
    return unsupported;
}
std::uint32_t recording_device::set_power(unsigned) {
    return unsupported;
}
std::uint32_t recording_device::set_ptg2_ref_impedances(unsigned, float, float) {
    return unsupported;
}
std::uint32_t recording_device::set_ptg2_signal(unsigned, unsigned, unsigned, float, float) {
    return unsupported;
}
std::uint32_t recording_device::set_ptg2_factors(unsigned, float, float) {
    return unsupported;
}
std::uint32_t recording_device::set_ptg2_signal_all(unsigned, unsigned, float, float) {
    return unsupported;
}
std::uint32_t recording_device::start_ptg2_calibration(orv::amp::ptg2_calibration_mask) {
    return unsupported;
}
std::uint32_t recording_device::is_ptg2_calibration_done(orv::amp::ptg2_calibration_mask, int &) {
    return unsupported;
}
std::uint32_t recording_device::enable_ptg2(int, unsigned, unsigned) {
    return unsupported;
}
std::uint32_t recording_device::get_calibration_results(unsigned,
                                                        orv::amp::ptg2_calibration_result &) {
    return unsupported;
}

} // namespace tovo_test
