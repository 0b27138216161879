#pragma once
// Reading the few members a benchmark needs from the backend's JSON replies,
// whose members are all texts ("id":"12").
#include <algorithm>
#include <cstddef>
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

// How often `member` ("\"frame_type\":\"mirel\"", no blanks) stands in
// `json`, compact or pretty: the members compared without their blanks.
inline std::size_t count_members(std::string json, const std::string &member) {
    json.erase(
        std::remove_if(json.begin(), json.end(), [](char c) { return c == ' ' || c == '\n'; }),
        json.end());
    std::size_t count = 0;
    for (auto at = json.find(member); at != std::string::npos;
         at = json.find(member, at + member.size()))
        ++count;
    return count;
}

} // namespace tovo_bench
