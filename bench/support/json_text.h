#pragma once
// Reading the few members a benchmark needs from the backend's JSON replies,
// whose members are all texts ("id":"12").
#include <string>

namespace tovo_bench {

// The text of the first member `name` ("id" finds "12" in
// {"id": "12", ...}), or "" when there is none.
inline std::string member_text(const std::string &json, const std::string &name) {
    const auto key = json.find("\"" + name + "\"");
    const auto colon = key == std::string::npos ? key : json.find(':', key);
    const auto open = colon == std::string::npos ? colon : json.find('"', colon);
    if (open == std::string::npos)
        return {};
    return json.substr(open + 1, json.find('"', open + 1) - open - 1);
}

} // namespace tovo_bench
