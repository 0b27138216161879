#pragma once
// The backend as the front end's child process: started without a shell, in
// a process group of its own and with a clean signal state, its standard output on a close-on-exec
// pipe that a thread of ours keeps draining (a backend that writes a lot would otherwise block on a
// full pipe), and reaped by its own pid only: WebKit's processes are our children too and GLib
// reaps those itself.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace backend_child {

// How long a child that will not start gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kill_grace{5};

enum class launch_outcome { first_byte, no_child, no_output, timed_out, interrupted };

// Starts `path` with no arguments and waits at most `first_byte_timeout` for
// its first output byte. A child that writes nothing in time, or whose wait
// `interrupted` (asked every 50 ms) ends, is stopped (SIGTERM, SIGKILL after
// kill_grace) and reaped. After first_byte the rest of the output is drained
// and discarded.
launch_outcome launch(const std::string &path, std::chrono::milliseconds first_byte_timeout,
                      const std::function<bool()> &interrupted = {});

// The pid of the child started last, or -1.
pid_t pid();

// Reaps the child if it has ended (waitpid on its pid, never -1); true once
// it has ended. False while it runs or when there is none.
bool reap_if_exited();

// How the reaped child ended: "exit code N", "killed by signal N (SIGNAME)",
// or "" when it has not been reaped by us.
std::string how_it_ended();

// Whether the reaped child ended by itself with exit code 0.
bool ended_with_success();

// Stops the child if it still runs (SIGTERM, SIGKILL after `grace`) and
// reaps it; true when there was one to stop.
bool stop(std::chrono::milliseconds grace = kill_grace);

// Bytes of the child's output read and discarded so far.
unsigned long long drained_bytes();

} // namespace backend_child
