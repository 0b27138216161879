#pragma once
// Pieces shared by the Mirel operation benchmarks: the isolation check
// (bench/support/isolation.h), the ids and rows of a bound amplifier, clocks,
// medians, and the simulated amplifier peer run in a child process, so that
// the CPU time this process reports is the backend's own and none of the
// simulation's.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/model/model.h"
#include "backend/service/api.h"
#include "bench/support/isolation.h"
#include "bench/support/process_cpu.h"
#include "driver/driver_utils.h"
#include "driver/mirel_device_id.h"
#include "tests/driver/simulated_amplifier.h"

namespace tovo_bench {

// Amplifier n (from 1) of a benchmark.
inline MirelDeviceId amplifier_id(int n) {
    return MirelDeviceId{0x00100000u + static_cast<std::uint32_t>(n),
                         0xA0000000u + static_cast<std::uint32_t>(n), 5};
}

inline std::string device_name(int n) {
    const MirelDeviceId id = amplifier_id(n);
    return FormatDeviceId(id.word0, id.word1);
}

inline std::string channel_list(int n) {
    std::string ids;
    for (int c = 0; c < 4; ++c)
        ids += (c ? " " : "") + std::to_string(n * 10 + c);
    return ids;
}

// The frame and channel rows of amplifier n, bound to it, in the tables.
inline void insert_bound_frame(orv::api &service, int n) {
    for (int c = 0; c < 4; ++c) {
        orv::model channel(n * 10 + c);
        channel.set("device_id", device_name(n));
        channel.set("frame_id", std::to_string(n));
        service.get_generic_model("channels").insert(channel);
    }
    orv::model frame(n);
    frame.set("device_id", device_name(n));
    frame.set("frame_type", "mirel");
    frame.set("model", "5");
    frame.set("channels", channel_list(n));
    service.get_generic_model("frames").insert(frame);
}

// A frame request of amplifier n as the sync schedules it.
inline orv::model frame_request(const char *method, int n) {
    orv::model request;
    request.set("method", method);
    request.set("frame_id", std::to_string(n));
    request.set("device_id", device_name(n));
    request.set("channels", channel_list(n));
    return request;
}

inline double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Simulated amplifier peers in child processes. The children are forked
// before this process starts any thread; each hosts its share of the
// amplifiers given (all of them bind the amplifiers' port, and every
// broadcast reaches each), so that amplifiers answer side by side as real
// ones do. Each child runs `command` for every byte sent with `send`, until
// this object goes.
class peer_process {
public:
    // Changes the simulation or asks it something about the amplifiers that
    // child hosts; the numbers of all children are added up.
    using command_handler =
        std::function<std::int64_t(tovo_test::SimulatedAmplifierPeer &,
                                   const std::vector<tovo_test::SimulatedAmplifier> &, char)>;

    peer_process(const std::vector<tovo_test::SimulatedAmplifier> &amplifiers,
                 command_handler command, int processes = 1) {
        // A child that is gone then shows as a failed write to its pipe,
        // not as a silent end of this process.
        signal(SIGPIPE, SIG_IGN);
        std::fflush(nullptr); // nothing buffered is written twice
        for (int p = 0; p < processes; ++p) {
            std::vector<tovo_test::SimulatedAmplifier> share;
            for (std::size_t i = static_cast<std::size_t>(p); i < amplifiers.size();
                 i += static_cast<std::size_t>(processes))
                share.push_back(amplifiers[i]);
            children_.push_back(start_child(share, command));
        }
    }

    // Each child ends when its command pipe closes; one that has not ended
    // within seconds (stopped, or stuck) is killed.
    ~peer_process() {
        for (const child &c : children_) {
            close(c.commands);
            close(c.answers);
        }
        for (const child &c : children_) {
            if (c.pid <= 0)
                continue; // reaped by ended()
            int status = 0;
            for (int waited_ms = 0; waitpid(c.pid, &status, WNOHANG) == 0; waited_ms += 10) {
                if (waited_ms >= kEndBoundMs) {
                    kill(c.pid, SIGKILL);
                    waitpid(c.pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
    }

    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;

    // Runs the command handler on `command` in every child; answers the sum
    // of what they answered, once all of them ran it. Throws when a child
    // is gone or has not answered within kAnswerBoundMs.
    std::int64_t send(char command) {
        for (const child &c : children_)
            if (write(c.commands, &command, 1) != 1)
                throw std::runtime_error("a simulated amplifier peer is gone");
        std::int64_t sum = 0;
        for (const child &c : children_) {
            pollfd ready{c.answers, POLLIN, 0};
            if (poll(&ready, 1, kAnswerBoundMs) != 1)
                throw std::runtime_error("a simulated amplifier peer did not answer within " +
                                         std::to_string(kAnswerBoundMs / 1000) + " s");
            std::int64_t answer = 0;
            if (read(c.answers, &answer, sizeof answer) != sizeof answer)
                throw std::runtime_error("a simulated amplifier peer is gone");
            sum += answer;
        }
        return sum;
    }

    // "" while every child runs; else what became of the first that has
    // ended: "a simulated amplifier peer has ended (killed by signal 9)". A
    // run whose amplifiers are gone measures only timeouts.
    std::string ended() {
        for (child &c : children_) {
            int status = 0;
            if (c.pid <= 0 || waitpid(c.pid, &status, WNOHANG) != c.pid)
                continue;
            c.pid = -1;
            return std::string("a simulated amplifier peer has ended (") +
                   (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                        : "exit status " + std::to_string(WEXITSTATUS(status))) +
                   ")";
        }
        return {};
    }

    // CPU time the children used so far, in ms.
    double cpu_ms() const {
        double total = 0;
        for (const child &c : children_)
            total += process_cpu_ms(c.pid);
        return total;
    }

private:
    // A command takes milliseconds, and so does a child's end once its pipe
    // has closed; a child that takes this long is stuck.
    static constexpr int kAnswerBoundMs = 30000;
    static constexpr int kEndBoundMs = 5000;

    struct child {
        pid_t pid = -1;
        int commands = -1;
        int answers = -1;
    };

    static child start_child(const std::vector<tovo_test::SimulatedAmplifier> &share,
                             const command_handler &command) {
        int answers[2];
        int commands[2];
        if (pipe(answers) != 0 || pipe(commands) != 0)
            throw std::runtime_error("pipe failed");
        child c;
        c.pid = fork();
        if (c.pid < 0)
            throw std::runtime_error("fork failed");
        if (c.pid == 0) {
            close(answers[0]);
            close(commands[1]);
            run_child(share, command, answers[1], commands[0]);
        }
        close(answers[1]);
        close(commands[0]);
        c.commands = commands[1];
        c.answers = answers[0];
        char ready = 0;
        if (read(c.answers, &ready, 1) != 1 || ready != 'r')
            throw std::runtime_error("a simulated amplifier peer did not start");
        return c;
    }

    [[noreturn]] static void run_child(const std::vector<tovo_test::SimulatedAmplifier> &share,
                                       const command_handler &command, int answers, int commands) {
        // A real amplifier answers on its own processor. The simulation
        // answers all of them from one thread, which the backend thread its
        // reply wakes would otherwise preempt after every reply: each
        // request would then wait for the backend to yield. A real-time
        // priority keeps it answering at once; it sleeps in poll() between
        // requests. Where that is not allowed, a lower nice value helps some.
        sched_param priority{};
        priority.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
            (void)setpriority(PRIO_PROCESS, 0, -10);
        try {
            tovo_test::SimulatedAmplifierPeer peer;
            for (const tovo_test::SimulatedAmplifier &amplifier : share)
                peer.add(amplifier);
            peer.set_recording(false);
            const char ok = 'r';
            if (write(answers, &ok, 1) != 1)
                _exit(1);
            char byte = 0;
            while (read(commands, &byte, 1) == 1) {
                const std::int64_t answer = command ? command(peer, share, byte) : 0;
                if (write(answers, &answer, sizeof answer) != sizeof answer)
                    _exit(1);
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "simulated amplifier peer: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }

    std::vector<child> children_;
};

} // namespace tovo_bench
