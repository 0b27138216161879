#pragma once
// The code a benchmark measures logs as it does in the backend. A log that
// cannot be written (a full disk) costs less than one that is, so the figures
// would stand for something else: such a run fails.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "bench/support/scratch_folder.h"
#include "common/logger.h"

namespace tovo_bench {

// Logs a line and throws std::runtime_error unless the process log ends with
// it. Called before and after the measurements.
inline void require_log_written() {
    const std::string marker = "benchmark: the log is written up to here";
    log_message(marker);
    const std::string path = process_logger().path();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    in.seekg(std::max<std::streamoff>(0, size - 256));
    const std::string tail{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (tail.find(marker + "\n") == std::string::npos)
        throw std::runtime_error(
            "the log " + path + " could not be written" +
            free_space_note(std::filesystem::absolute(path).parent_path().string()));
}

} // namespace tovo_bench
