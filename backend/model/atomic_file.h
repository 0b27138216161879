#pragma once
// Replacing a file so that a crash, a full disk or a failed write never
// leaves it short or empty: the new content goes to a temporary file in the
// same folder, is flushed to disk, and is renamed over the old file.
#include <string>
#include <string_view>

namespace orv {

enum class durability {
    // fsync the new file before the rename and the folder after it.
    synced,
    // Skip both fsyncs (still atomic against other readers, not against a
    // power cut). For measurements and scratch files only.
    unsynced,
};

// Writes `content` over `path`. The file keeps the permissions of the file it
// replaces; a new file is private to the user (0600). Returns false and logs the
// reason when anything fails; the old file is then untouched and no
// temporary file is left behind.
bool write_file_atomically(const std::string& path, std::string_view content,
                           durability mode = durability::synced);

} // namespace orv
