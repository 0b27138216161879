#pragma once
// Benchmarks that run the backend with devices, or a simulated amplifier or
// server, run only inside a private network namespace of their own
// (build/tests/isolated_run), so that nothing reaches a real interface.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/network_namespace.h"

namespace tovo_bench {

// Exits with 2 unless this process runs in a namespace of its own.
inline void require_isolation() {
    const std::string problem = tovo_test::isolation_problem();
    if (!problem.empty()) {
        std::fprintf(stderr, "refusing to run outside a private network namespace: %s\n",
                     problem.c_str());
        std::exit(2);
    }
}

} // namespace tovo_bench
