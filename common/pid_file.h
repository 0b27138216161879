#pragma once
// Pid files record which program runs: the decimal process id, nothing else.
#include <string>
#include <sys/types.h>

// True when the file exists, names a live process, and that process's
// executable file name equals `executable_name` exactly. An unreadable,
// non-numeric or non-positive pid answers false (a stale file).
bool pidfile_names_process(const std::string &path, const std::string &executable_name);

// pidfile_names_process with the calling program's own executable name.
bool pidfile_names_this_program(const std::string &path);

// Creates the file exclusively and writes the caller's pid. Returns -1 when a
// file already exists there (left untouched) or the write fails; else 0.
int write_pidfile(const std::string &path);

// Removes the file; when that fails, moves it aside to path + pid. Returns 0
// on either success, else the failed rename's result (-1). Logs both failures.
int remove_pidfile(const std::string &path);

// The names the pid-file component also offers for the process queries.
bool is_process_alive(pid_t pid);
std::string get_executable_name(pid_t pid);
