#pragma once
// CPU time of this process, or of another one by its pid, for benchmarks that
// set the backend's or the simulation's share of a core beside their figures.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tovo_bench {

// CPU time this process has used, in ms.
inline double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time (user and system) process `pid` has used, in ms; 0 when it cannot
// be read (the process has gone).
inline double process_cpu_ms(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    // Fields 14 and 15 (user and system ticks) follow the name in
    // parentheses.
    const char *after = std::strrchr(text, ')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (!after || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                              &user, &system) != 2)
        return 0;
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace tovo_bench
