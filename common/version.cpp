#include "common/version.h"

namespace {
constexpr const char *version_text = "1.3.3.3";
constexpr const char *version_number = "10303003";
constexpr const char *revision_text = "g1922436";
constexpr const char *build_suffix = "";
} // namespace

std::string version_string() {
    return version_text;
}
std::string get_version() {
    return version_text;
}
std::string get_version_number() {
    return version_number;
}
std::string get_revision() {
    return revision_text;
}
std::string get_build() {
    return build_suffix;
}

std::string version_with_revision(const std::string &version, const std::string &number) {
    const auto dot = version.rfind('.');
    if (dot == std::string::npos)
        return version;
    return version.substr(0, dot + 1) + number;
}

std::string version_with_revision() {
    return version_with_revision(version_text, version_number);
}
