#pragma once
// The version texts of this release, shared by every program.
#include <string>

std::string version_string();     // "1.3.3.3"
std::string get_version();        // "1.3.3.3"
std::string get_version_number(); // "10303003"
std::string get_revision();       // "g1922436"
std::string get_build();          // ""

// The version up to and including its last "." followed by the version
// number: "1.3.3.10303003". A version without "." is returned unchanged.
std::string version_with_revision();
std::string version_with_revision(const std::string &version, const std::string &number);
