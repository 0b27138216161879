#pragma once
// Pid files record which program runs: the decimal process id, nothing else.
#include <string>
#include <sys/types.h>
#include <vector>

// What a look at a pid file found, and the lines that say so, for a caller
// that must log them later than it looks (the backend looks before it
// truncates its log, so that a second start never wipes the log of the
// backend that runs).
struct pidfile_finding {
    bool names_process = false;
    std::vector<std::string> log_lines;
};
// The judgement of pidfile_names_process, without logging.
pidfile_finding inspect_pidfile(const std::string &path, const std::string &executable_name);
// The same with the calling program's own executable name.
pidfile_finding inspect_pidfile_of_this_program(const std::string &path);

// True when the file exists, names a live process, and that process's
// executable file name equals `executable_name` exactly. An unreadable,
// non-numeric or non-positive pid answers false (a stale file).
bool pidfile_names_process(const std::string &path, const std::string &executable_name);

// pidfile_names_process with the calling program's own executable name.
bool pidfile_names_this_program(const std::string &path);

// Creates the file exclusively and writes the caller's pid. Returns -1 when a
// file already exists there (left untouched) or the write fails, with errno
// saying why; else 0.
int write_pidfile(const std::string &path);

// Removes the file; when that fails, moves it aside to path + pid. Returns 0
// on either success, else the failed rename's result (-1), with errno saying
// why the removal failed. Logs both failures.
int remove_pidfile(const std::string &path);

// Why a pid file at `path` could not be written or removed (`error`), for
// the user: app_support_dir() makes the file's folder without a word, as it
// usually exists, so when that folder cannot be made now, that is the cause
// ("Read-only file system (making its folder ...)"); else the system's text
// for `error`.
std::string pid_file_failure_cause(const std::string &path, int error);

// The names the pid-file component also offers for the process queries.
bool is_process_alive(pid_t pid);
std::string get_executable_name(pid_t pid);
