#pragma once
// A folder opened once. Files made, replaced or looked at relative to it stay
// in that folder whatever becomes of the path it was opened by afterwards (a
// folder link switched to another folder, a folder renamed): a check made on
// the open folder holds for every step that follows.
#include <string>
#include <vector>

class folder_handle {
public:
    folder_handle() = default;
    // Opens the folder at `path`; links on the way are followed, this once.
    // is_open() tells whether it worked (errno says why not).
    explicit folder_handle(const std::string &path);
    ~folder_handle();
    folder_handle(folder_handle &&other) noexcept;
    folder_handle &operator=(folder_handle &&other) noexcept;
    folder_handle(const folder_handle &) = delete;
    folder_handle &operator=(const folder_handle &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The open folder, for the *at() calls (opened with O_PATH: enough to
    // make, rename, remove and look at what it holds).
    int fd() const { return fd_; }
    // A second handle on the same folder.
    folder_handle duplicate() const;

    // Whether the folder holds an entry `name` of any kind (a link counts as
    // itself, not as what it points at), and whether that entry is a regular
    // file.
    bool has_entry(const std::string &name) const;
    bool has_regular_file(const std::string &name) const;

    // True when this folder, or any folder above it, is one of `folders` or
    // any folder inside one of them. Compared by device and inode, so that
    // no link, no path text and no bind mount (which gives a folder a second
    // place with another parent) can hide it. Also true when that cannot be
    // told (the walk up fails, or the folders hold too many folders to
    // search): a guard then refuses rather than guesses.
    bool lies_within(const std::vector<std::string> &folders) const;

private:
    explicit folder_handle(int fd) : fd_(fd) {}
    int fd_ = -1;
};
