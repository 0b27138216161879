#pragma once
// A project as large as the backend saves them, for the tests and benchmarks
// that import one through the page's routes: the import must take it whole
// (its body passes the 4 MiB that most routes take).
#include <string>

namespace tovo_test {

// The configuration text of `amplifiers` frames of four channels each, at
// about 11 KB an amplifier as the backend saves them.
std::string large_project(int amplifiers);

} // namespace tovo_test
