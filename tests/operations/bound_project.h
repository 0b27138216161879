#pragma once
// The working copy of a project whose frames are bound to simulated
// amplifiers or servers on the test's network, for the tests and benchmarks
// that start the real backend with it.
#include "tests/support/network_namespace.h"

#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

// A project of bound frames, given by their attributes: frame n (from 1) gets
// the channels 4n - 3 to 4n. Settings row 1 selects the veth pair's host side
// for Mirel exchanges.
inline std::string
project_of_frames(const std::vector<std::vector<std::pair<std::string, std::string>>> &frames) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings>"
                       "<setting><id>1</id><selected_interface>" +
                       std::string(host_side_address) +
                       "</selected_interface></setting></settings><frames>";
    std::string channels;
    for (std::size_t n = 1; n <= frames.size(); ++n) {
        const std::string id = std::to_string(n);
        std::string ids;
        for (std::size_t c = 4 * n - 3; c <= 4 * n; ++c) {
            ids += (ids.empty() ? "" : " ") + std::to_string(c);
            channels += "<channel><id>" + std::to_string(c) + "</id><frame_id>" + id +
                        "</frame_id></channel>";
        }
        text += "<frame><id>" + id + "</id>";
        for (const auto &[key, value] : frames[n - 1])
            text += "<" + key + ">" + value + "</" + key + ">";
        text += "<channels>" + ids + "</channels></frame>";
    }
    return text + "</frames><channels>" + channels + "</channels></configuration>\n";
}

} // namespace tovo_test
