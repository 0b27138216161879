#pragma once
// Questions about other processes (the Linux stand-in for libproc).
#include <string>
#include <sys/types.h>

// True when a process with this id exists (a zombie counts as alive); false
// for pid <= 0. Throws std::system_error on an answer it does not understand.
bool process_is_alive(pid_t pid);

// The file name of the process's executable (no folder, no " (deleted)"
// suffix), from /proc/PID/exe, else /proc/PID/comm. Throws std::system_error
// when neither can be read.
std::string executable_name_of_pid(pid_t pid);
