#pragma once
// A site of simulated Tesira servers, each hosting amplifiers, and the frames
// a project lists for them.
#include "tests/devices/simulated_tesira_server.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

struct tesira_site {
    // `server_count` servers on 127.0.1.1, 127.0.1.2, ... with `hosted`
    // answering amplifiers each, tagged <prefix><server>_<amplifier>
    // ("A3_16"), listed server by server.
    tesira_site(int server_count, int hosted, const std::string &prefix) {
        for (int k = 1; k <= server_count; ++k) {
            servers.push_back(std::make_unique<SimulatedTesiraServer>(
                TesiraServerBehaviour{}, "127.0.1." + std::to_string(k)));
            for (int n = 1; n <= hosted; ++n) {
                const std::string tag = prefix + std::to_string(k) + "_" + std::to_string(n);
                servers.back()->add_amplifier(tag);
                frames.push_back({{"frame_type", "tesira"},
                                  {"device_id", tag},
                                  {"server_address", servers.back()->address()}});
            }
        }
    }

    std::vector<std::unique_ptr<SimulatedTesiraServer>> servers;
    std::vector<std::vector<std::pair<std::string, std::string>>> frames;
};

} // namespace tovo_test
