#pragma once
// Files: existence, whole-file copies and writes, private temporary files and
// the log timestamp.
//
// Writes that replace a file go through atomic_file_writer, so a reader (or a
// crash) sees either the old or the new content, never a half-written or
// emptied file.
#include <ctime>
#include <string>

class folder_handle;

// True when the path names a regular file (links followed) that can be
// opened for reading. Never waits (a FIFO answers false at once). To tell a
// missing file from one that cannot be read, see check_file
// (common/file_check.h).
bool file_exists(const std::string &path);

// Reads the whole regular file into `text` (replacing what it held). False,
// with errno set, when the file cannot be opened or read, or is not a
// regular file (EINVAL; EISDIR for a folder): a FIFO is never waited on.
bool read_whole_file(const std::string &path, std::string &text);

// Copies every byte of the regular file `source` over `target`. When the
// source cannot be read the target is left untouched. Returns false on any failure.
bool copy_file(const std::string &source, const std::string &target);

// Copies every byte of `source` over the file `name` in the open `folder`
// (see atomic_file_writer: a plain name, never a link or a special file at
// it). Returns false on any failure; the target is then untouched.
bool copy_file(const std::string &source, const folder_handle &folder, const std::string &name);

// Replaces the file at `path` with `content`. Returns false on any failure
// (the old file is then unchanged).
bool write_file(const std::string &content, const std::string &path);

// The private folder "tmp" under app_support_dir() that temp_file_name()
// makes its files in (not created here).
std::string temp_file_folder();

// A new, empty, uniquely named file "tmp-XXXXXX" (mode 0600) in
// temp_file_folder(); every caller, on any thread, gets its own.
// Returns "" when no file could be made, or the folder is a link or not
// this user's own. Callers remove it when done.
std::string temp_file_name();

// copy_file of `source` into a new temp_file_name(); returns that name, or ""
// when the copy failed (nothing is left behind then).
std::string copy_to_temp_file(const std::string &source);

// Local wall-clock time as "%Y-%m-%dT%H:%M:%S" (19 characters); thread-safe.
std::string timestamp_now();
// The same for a given time.
std::string timestamp_of(std::time_t time);
