#pragma once
// A project as large as the backend saves them, for the tests and benchmarks
// that import one through the page's routes: the import must take it whole
// (its body passes the 4 MiB that most routes take).
#include <string>

namespace tovo_test {

// The configuration text of `amplifiers` frames of four channels each, at
// about 11 KB an amplifier as the backend saves them.
std::string large_project(int amplifiers);

// The same project with every frame bound to a Mirel amplifier: frame n to
// the device "0000002a:<first_word1 + n - 1>" of module class 5, the settings
// selecting `interface_address` (an office's interface, say, where the
// project was prepared).
std::string large_mirel_project(int amplifiers, unsigned first_word1,
                                const std::string &interface_address);

} // namespace tovo_test
