#pragma once
// A benchmark that runs the backend tells a backend that has ended from one
// that answers wrongly: what fails after the backend's end (nothing answers,
// nothing is listed) says nothing more, and waiting on for it costs the
// whole of a bound for nothing.
#include <optional>
#include <string>

#include "tests/support/backend_process.h"

namespace tovo_bench {

// "" while the backend runs; else "the backend has ended (exit status N)"
// or "(killed by signal N)". Asked once something has failed: a backend
// whose connections have just broken may take a while more to end (a large
// process is torn down after its sockets close, and on a loaded machine
// that took more than 5 s), and is given it.
inline std::string backend_end(tovo_test::backend_process &backend) {
    const std::optional<int> code = backend.wait_for_exit(std::chrono::seconds(20));
    if (!code)
        return {};
    return "the backend has ended (" +
           (*code > 128 ? "killed by signal " + std::to_string(*code - 128)
                        : "exit status " + std::to_string(*code)) +
           ")";
}

// `why`, led by the backend's end when it has ended.
inline std::string with_backend_end(tovo_test::backend_process &backend, const std::string &why) {
    const std::string ended = backend_end(backend);
    return ended.empty() ? why : ended + "; " + why;
}

} // namespace tovo_bench
