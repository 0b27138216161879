#pragma once
// Replacing a file so that a crash, a full disk or a failed write never
// leaves it short or empty: the new content goes to a private temporary file
// in the same folder ("<path>.tmp-XXXXXX", mode 0600), is flushed to disk, is
// renamed over the old file, and the folder is flushed so that the rename
// itself survives a power cut. Every file the programs replace goes through
// this one writer.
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
// `path` until commit() succeeds; a writer destroyed without a successful
// commit removes its temporary file. The file keeps the permissions of the
// file it replaces; a new file is private to the user (0600).
class atomic_file_writer {
public:
    explicit atomic_file_writer(std::string path);
    ~atomic_file_writer();
    atomic_file_writer(const atomic_file_writer &) = delete;
    atomic_file_writer &operator=(const atomic_file_writer &) = delete;

    // Appends bytes; a failure is remembered and reported by commit().
    void write(std::string_view bytes);
    // Copies everything readable from `fd` (to its end); false when a read
    // failed (also remembered for commit()).
    bool write_from(int fd);
    // Flushes, syncs as asked and renames over `path`. Returns false and logs
    // the reason when anything failed since the writer was made; the old file
    // is then untouched.
    bool commit(durability mode = durability::synced);

private:
    bool fail(const char *step);

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    const char *failed_step_ = nullptr;
    int failed_errno_ = 0;
};

// Writes `content` over `path` with an atomic_file_writer.
bool write_file_atomically(const std::string &path, std::string_view content,
                           durability mode = durability::synced);

// Removes the temporary files that writers of `path` left behind when the
// process was killed mid-save (regular files named "<path>.tmp-XXXXXX").
// Call it only while no writer of `path` can run, e.g. at start. Answers how
// many were removed.
int remove_stale_temporaries(const std::string &path);
