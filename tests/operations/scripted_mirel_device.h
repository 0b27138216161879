#pragma once
// A Mirel device whose text commands are answered in the process from a
// script, for the operations that only a Mirel device serves (routing and
// labels). It never builds its parameter table and never touches the
// network; every command it is asked is recorded.
#include "devices/mirel_device.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovo_test {

class scripted_mirel_device : public orv::amp::mirel_device {
public:
    scripted_mirel_device();

    // Query text -> reply. A query without a reply answers `missing_code`.
    std::map<std::string, std::string> replies;
    std::uint32_t missing_code = 13;

    // Fills the replies of the route table (A1 .. D6), the DSPs' module
    // labels ("Mod.Mod.Label?A"), the modules' output labels
    // ("Mod.Out.Label?A 1") and both bridge pairs (unbridged).
    void set_routes(const std::array<std::string, orv::amp::mirel_route_count> &routes);
    void set_module_label(int dsp, const std::string &label);
    void set_output_label(int dsp, int module, const std::string &label);

    std::vector<std::string> commands() const;

    std::uint32_t hbx_param(const std::string &command, std::string &reply) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

} // namespace tovo_test
