#include "devices/device.h"

#include <chrono>

namespace orv::amp {

device::~device() = default;

bool device::is_old_fw_detected() const {
    return old_fw_detected.load();
}

void device::set_old_fw_detected(bool detected) {
    old_fw_detected.exchange(detected);
}

bool device::is_offline() const {
    return timeout_streak.load() > offline_after_failures;
}

std::uint32_t device::set_offline() {
    timeout_streak.store(offline_after_failures + 1);
    return status_ok;
}

void device::count_unasked(const std::string &why) {
    {
        std::lock_guard lock(unasked_mutex_);
        unasked_reason_ = why;
        unasked_.store(true);
    }
    count_unanswered();
}

void device::forget_unasked() {
    std::lock_guard lock(unasked_mutex_);
    unasked_reason_.clear();
    unasked_.store(false);
}

std::string device::unasked_reason() const {
    if (!unasked_.load())
        return {};
    std::lock_guard lock(unasked_mutex_);
    return unasked_reason_;
}

std::uint32_t device::get_param_list(int which, std::vector<param_descriptor> &params) {
    if (!params_valid.load()) {
        build_param_table();
    }
    // The copy is taken under the build's own mutex, so it never sees lists
    // that another thread's build is emptying and refilling.
    std::lock_guard<std::mutex> lock(params_mutex);
    if (!params_valid.load()) {
        return status_unsupported;
    }
    params = which == 0 ? all_params : live_params;
    return status_ok;
}

float device::dico_version() {
    return dico_version_value.load();
}

void device::build_param_table() {}

std::int64_t device::monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace orv::amp
