#pragma once
// Replacing a file so that a crash, a full disk or a failed write never
// leaves it short or empty: the new content goes to a private temporary file
// in the same folder (mode 0600), is flushed to disk, is named
// "<name>.tmp-XXXXXX", is renamed over the old file, and the folder is
// flushed so that the rename itself survives a power cut. Every file the
// programs replace goes through this one writer.
//
// The temporary file has no name until the commit (O_TMPFILE), and is
// locked (flock) from its making: a writer killed before its commit leaves
// nothing, and a writer in another process never sees a sibling's file
// before it is locked. Where the file system cannot make a file without a
// name, it gets its name at once.
//
// The folder is opened once and every step (making the temporary file,
// writing it, the rename, removing it after a failure) works relative to
// that open folder: a folder link switched while the file is written can
// neither split the steps between two folders nor leave the temporary file
// behind in one of them.
//
// A writer killed between naming its file and the rename (kill -9, a power
// cut) leaves its temporary file. Each writer holds its own locked until it
// is renamed or removed, so the next writer of the same name, before it
// makes its own, removes those of that name that no live writer holds: only
// this writer's names for that target ("<name>.tmp-" and six letters or
// digits), and only regular files of this user, never a link, a folder or
// another program's file.
#include "common/folder_handle.h"

#include <string>
#include <string_view>

enum class durability {
    // fsync the new file before the rename and the folder after it.
    synced,
    // Skip both fsyncs (still atomic against other readers, not against a
    // power cut). For measurements and scratch files only.
    unsynced,
};

// The new content of one file, written piece by piece. Nothing is visible at
// the target until commit() succeeds; a writer destroyed without a successful
// commit removes its temporary file. The file keeps the permissions of the
// file it replaces; a new file is private to the user (0600).
class atomic_file_writer {
public:
    // Replaces the file at `path` (in the folder the path names when the
    // writer is made).
    explicit atomic_file_writer(const std::string &path);
    // Replaces the file `name` in `folder`, for a target a user names: the
    // name must be a plain file name (no "/", not "." or ".."), and an
    // existing entry of that name that is a link or not a regular file is
    // refused (commit() then fails and nothing is written). No link is
    // followed for the new file.
    atomic_file_writer(const folder_handle &folder, const std::string &name);
    ~atomic_file_writer();
    atomic_file_writer(const atomic_file_writer &) = delete;
    atomic_file_writer &operator=(const atomic_file_writer &) = delete;

    // Appends bytes; a failure is remembered and reported by commit().
    void write(std::string_view bytes);
    // Copies everything readable from `fd` (to its end); false when a read
    // failed (also remembered for commit()).
    bool write_from(int fd);
    // Flushes, syncs as asked and renames over the target. Returns false and
    // logs the reason (errno then tells it too) when anything failed since
    // the writer was made; the old file is then untouched.
    bool commit(durability mode = durability::synced);
    // False, with errno saying why, once a step has failed (the folder could
    // not be opened, no temporary file could be made in it, a write failed).
    bool ready() const;

private:
    void create_temporary();
    void create_named_temporary();
    void take_lock_and_mode();
    // Gives the unnamed temporary file its name beside the target.
    bool name_temporary();
    void release_lock();
    bool fail(const char *step, int error);

    folder_handle folder_;
    std::string name_;      // the target, in folder_
    std::string shown_;     // the target as logged
    std::string temporary_; // its name in folder_ once it has one
    bool unnamed_ = false;  // made without a name (O_TMPFILE), named at commit()
    int fd_ = -1;
    int lock_fd_ = -1; // holds the temporary file's lock until it is renamed or removed
    const char *failed_step_ = nullptr;
    int failed_errno_ = 0;
};

// Writes `content` over `path` with an atomic_file_writer.
bool write_file_atomically(const std::string &path, std::string_view content,
                           durability mode = durability::synced);

// Whether the file at `path` can be replaced now: nothing but a file or a
// link is in its place, and a temporary file can be made beside it (it is
// removed again at once). False, with errno saying why (EISDIR for a
// folder), when not.
bool can_replace_file(const std::string &path);

// Removes the temporary files that writers of `path` left behind when they
// were killed mid-save (regular files of this user named
// "<path>.tmp-XXXXXX" that no live writer holds), as every writer of `path`
// does before it writes; at start, so that none waits for the next save.
// Answers how many were removed.
int remove_stale_temporaries(const std::string &path);
