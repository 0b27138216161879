#pragma once
// The working copy of a project whose Tesira amplifier blocks Amp1, Amp2, ...
// sit behind one server at 198.51.100.10, and that server asking for a login,
// for the backend tests of logins.
#include "tests/devices/simulated_tesira_server.h"

#include <string>

namespace tovo_test {

// Frame n (from 1) is bound to block "Amp<n>" and has the channels 4n - 3 to
// 4n, each naming that block too.
inline std::string tesira_project(int amplifiers) {
    std::string frames;
    std::string channels;
    for (int n = 1; n <= amplifiers; ++n) {
        const std::string id = std::to_string(n);
        const std::string block = "Amp" + id;
        std::string ids;
        for (int c = 4 * n - 3; c <= 4 * n; ++c) {
            ids += (ids.empty() ? "" : " ") + std::to_string(c);
            channels += "<channel><id>" + std::to_string(c) + "</id><frame_id>" + id +
                        "</frame_id><device_id>" + block + "</device_id></channel>";
        }
        frames += "<frame><id>" + id +
                  "</id><frame_type>tesira</frame_type><model>5</model>"
                  "<device_id>" +
                  block +
                  "</device_id><server_address>198.51.100.10"
                  "</server_address><channels>" +
                  ids + "</channels></frame>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
           "<settings><setting><id>1</id></setting></settings>"
           "<frames>" +
           frames + "</frames><channels>" + channels + "</channels></configuration>\n";
}

// A server of system name "SYS1" that lets in user "u" with `password` only.
inline TesiraServerBehaviour asking_for_a_login(const char *password) {
    TesiraServerBehaviour behaviour;
    behaviour.require_login = true;
    behaviour.system_name = "SYS1";
    behaviour.user = "u";
    behaviour.password = password;
    return behaviour;
}

} // namespace tovo_test
