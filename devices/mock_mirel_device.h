#pragma once
// orv::amp::mock_mirel_device: a Mirel device whose text commands and
// monitor read are answered inside the process, from fixed tables and a
// store of the values it has handed out. Its R36 block reads and writes still
// go to the network. The running backend never makes one; it serves tests
// and trials of the device operations.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devices/mirel_device.h"
#include "devices/status_engine.h"

namespace orv::amp {

// The monitor data block the simulated device always reports.
extern const monitor_words mock_monitor_words;
// Route strings by position (letter - "A") * 6 + (number - 1).
extern const std::array<const char *, mirel_route_count> mock_route_table;
// The form every simulated command must have, with its numbered groups.
extern const char *const mock_command_pattern;

class mock_mirel_device : public mirel_device {
public:
    // Builds its parameter table from its own simulated answers.
    explicit mock_mirel_device(const MirelDeviceId &address);
    ~mock_mirel_device() override;

    // The fixed monitor block through the status engine, dirty flag 0;
    // 1 when no interface is selected.
    std::uint32_t get_monitor_params(std::vector<int> &status) override;
    // Answers from the tables and the store; 1 when no interface is selected.
    // A command outside the pattern, or a query of a parameter the table does
    // not define and that has no default, is logged and raises
    // std::exception.
    std::uint32_t hbx_param(const std::string &command, std::string &reply) override;

    // The address of the first table row with this command; std::exception
    // when none has it. While the table is being built nothing is defined.
    mirel_param_address find_param_definition(const std::string &name);

    // One device, 00000001:00000001 of module class 1, when an interface is
    // selected; none otherwise. Sends nothing.
    static std::vector<MirelDeviceId> discover();

private:
    // The stored value of `key`, storing `fallback` first when it has none.
    std::string stored_value(const std::string &key, const std::string &fallback);
    // The default of a queried parameter that has no named default.
    std::string table_default(const std::string &name, const char *missing_log);

    std::mutex command_store_mutex;
    std::map<std::string, std::string> command_store;
};

} // namespace orv::amp
