#include "devices/mirel_table_build.h"

#include "catalogue/mirel_param_table.h"

namespace orv::amp {

void build_mirel_param_table(device &amplifier,
                             const std::function<std::uint32_t(int &model_code)> &read_model,
                             const std::function<void()> &refresh_dico_version) {
    std::lock_guard<std::mutex> lock(amplifier.params_mutex);
    // Two threads may both have seen the table missing; the second one must
    // not empty the lists the first has just filled and handed out.
    if (amplifier.params_valid.load()) {
        return;
    }
    amplifier.all_params.clear();
    amplifier.live_params.clear();

    const std::int64_t now = device::monotonic_ms();
    if (amplifier.is_offline() && now - amplifier.last_access_ms.load() < offline_table_retry_ms) {
        return;
    }
    amplifier.last_access_ms.store(now);

    int model_code = 0;
    const std::uint32_t code = read_model(model_code);
    if (code != status_ok) {
        if (code == status_no_reply) {
            amplifier.count_unanswered();
        }
        return;
    }
    amplifier.timeout_streak.store(0);
    // Models 3 to 5 carry the pilot-tone generator.
    amplifier.ptg2_support.store(model_code >= 3 && model_code <= 5);
    refresh_dico_version();

    append_mirel_param_rows(amplifier.all_params, amplifier.live_params);
    amplifier.params_valid.store(true);
}

} // namespace orv::amp
