#pragma once
// Whether a file a program keeps for itself (its working copy, pid file,
// log, installed template) is absent, or there and usable, or there and not
// usable: a file that cannot be read or is not a regular file is never taken
// for a missing one (a missing working copy is replaced by the template, an
// unreadable one must not be). Looking never blocks (a FIFO is not opened to
// wait for its other end), never follows a link unless asked, and never
// changes the file.
#include <string>

enum class file_use {
    read,
    // Read, and later replaced by a rename or removed: it must also not be
    // a mount point of its own (a file mounted over it), which can be read
    // and written but never renamed over nor removed ("Device or resource
    // busy").
    replace,
    // Only what is at the path is judged, nothing is opened: a file that is
    // only renamed over or away, or one whose opening the caller reports.
    look,
};

enum class file_links {
    refused,  // a link at the path is not the file: unusable
    followed, // the file a link names (an installed file)
};

struct file_check {
    enum class state { absent, usable, unusable };
    state found = state::absent;
    // Why it is unusable, for the user: the system's text ("Permission
    // denied", with the file's owner and mode), or "it is a FIFO, not a
    // regular file".
    std::string cause;

    bool absent() const { return found == state::absent; }
    bool usable() const { return found == state::usable; }
};

// Absent only when nothing is at the path (ENOENT, or ENOTDIR: a file
// stands where a folder on the way should be); a path that cannot be looked
// at for any other reason (EACCES, EIO, ELOOP) is unusable.
file_check check_file(const std::string &path, file_use use,
                      file_links links = file_links::refused);

// The same for a private folder of the program's own: absent, or a folder
// (not a link to one) that belongs to this user.
file_check check_own_folder(const std::string &path);
