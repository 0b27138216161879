#pragma once
// The steps of a Mirel device's build_param_table, apart from the two device
// commands it sends, so that every Mirel device class builds its table the
// same way.
#include <cstdint>
#include <functional>

#include "devices/device.h"

namespace orv::amp {

// While a device is offline its table build is tried at most this often.
inline constexpr std::int64_t offline_table_retry_ms = 15000;

// Fills the device's all_params and live_params with the Mirel rows:
//  1. holds params_mutex throughout; returns at once when params_valid is
//     already set (another thread's build got there first);
//  2. empties both lists;
//  3. stops while the device is offline and less than 15000 ms have passed
//     since last_access_ms;
//  4. stamps last_access_ms;
//  5. reads the model code with `read_model`; a non-zero code stops the build,
//     and code 13 counts once more into timeout_streak (the unanswered model
//     command has counted itself already);
//  6. clears timeout_streak; ptg2_support := model code 3, 4 or 5;
//  7. runs `refresh_dico_version` (its outcome does not matter here);
//  8. appends the rows; 9. sets params_valid.
void build_mirel_param_table(device &amplifier,
                             const std::function<std::uint32_t(int &model_code)> &read_model,
                             const std::function<void()> &refresh_dico_version);

} // namespace orv::amp
