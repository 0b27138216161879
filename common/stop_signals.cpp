#include "common/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {

std::atomic<int> last_stop_signal{0};
int wake_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    last_stop_signal.store(signal_number);
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    errno = saved_errno;
}

extern "C" void on_fatal_signal(int signal_number) {
    // Restore the default action and raise again, so the process ends the
    // way the fault asks for (a core dump where enabled).
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal_number, &action, nullptr);
}

} // namespace

void install_stop_signal_handlers() {
    if (wake_pipe[0] < 0) {
        if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    static_assert(std::atomic<int>::is_always_lock_free);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        install(s, on_stop_signal, SA_RESTART);
    for (const int s : {SIGABRT, SIGILL, SIGSEGV})
        install(s, on_fatal_signal, SA_RESETHAND | SA_NODEFER);
    ::signal(SIGPIPE, SIG_IGN);
    // The desktop front end starts us in a process group of our own; on a
    // terminal set to stop background writers (stty tostop), a line on
    // standard error would otherwise stop the backend for good.
    ::signal(SIGTTOU, SIG_IGN);
    // A stop signal may have been blocked by whoever started us.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop_set, s);
    ::pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
}

int stop_signal_wake_fd() {
    return wake_pipe[0];
}

int take_stop_signal() {
    char drain[64];
    if (wake_pipe[0] >= 0)
        while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    return last_stop_signal.exchange(0);
}
