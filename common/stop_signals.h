#pragma once
// Process-wide signal handling for the programs' control loops.
//
// SIGINT, SIGTERM and SIGHUP only record their number and wake the control
// loop through a pipe, so the loop stops at once through its normal stop
// sequence. SIGSEGV, SIGILL and SIGABRT restore their default action and are
// raised again: a process cannot go on after such a fault, and returning from
// the handler would only run the faulting instruction again. SIGPIPE is
// ignored, so writing to a peer that has gone away is an error, not death;
// SIGTTOU too, so a write to a terminal we do not lead never stops us.

// Installs the handlers (idempotent). Throws std::system_error when the wake-up
// pipe cannot be made.
void install_stop_signal_handlers();

// Read end of the wake-up pipe (readable once a stop signal arrived); -1
// before install_stop_signal_handlers().
int stop_signal_wake_fd();

// The number of the last stop signal and clears it (and drains the pipe);
// 0 when none arrived since the last call.
int take_stop_signal();
