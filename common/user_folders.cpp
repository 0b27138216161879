#include "common/user_folders.h"

#include "common/files.h"
#include "common/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr mode_t private_folder_mode = 0700;

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A folder named by the environment. The base directory convention makes
// every such path absolute and has a relative one ignored: taken as it is,
// it would name a folder under wherever the program happened to start (the
// backend's own folder), so the default stands in its place.
std::string folder_from_environment(const char *name) {
    std::string value = environment(name);
    return !value.empty() && value.front() == '/' ? value : std::string();
}

// The value of XDG_DOCUMENTS_DIR="..." in a user-dirs.dirs file, with a
// leading $HOME expanded; "" when absent.
std::string documents_entry(const std::string &user_dirs_file) {
    std::string text;
    if (!read_whole_file(user_dirs_file, text)) // never waits on a FIFO
        return "";
    std::istringstream in(text);
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0)
            value = home_directory() + value.substr(5);
        // The file allows only $HOME/... or an absolute path.
        return !value.empty() && value.front() == '/' ? value : std::string();
    }
    return "";
}

} // namespace

int make_private_folder(const std::string &path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), private_folder_mode) != 0) {
            int error = errno;
            struct stat info {};
            if (error == EEXIST)
                error = ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
            // What fails first is the cause: every folder below it then
            // fails for want of it.
            if (error != 0)
                return error;
        }
        if (slash == std::string::npos)
            return 0;
    }
}

std::string folder_making_failure(const std::string &folder) {
    const int error = make_private_folder(folder);
    if (error == 0)
        return "";
    return std::string(std::strerror(error)) + " (making its folder " + folder + ")";
}

std::string home_directory() {
    std::string home = environment("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir)
        return result->pw_dir;
    return "/tmp";
}

std::string documents_directory() {
    std::string documents = folder_from_environment("XDG_DOCUMENTS_DIR");
    if (!documents.empty())
        return documents;
    std::string config = folder_from_environment("XDG_CONFIG_HOME");
    if (config.empty())
        config = path_join(home_directory(), ".config");
    documents = documents_entry(path_join(config, "user-dirs.dirs"));
    if (!documents.empty())
        return documents;
    return path_join(home_directory(), "Documents");
}

std::string documents_app_dir() {
    const std::string folder = path_join(documents_directory(), "Tovo");
    make_private_folder(folder); // it usually exists; its users tell what fails
    return folder;
}

std::string app_support_dir() {
    std::string data = folder_from_environment("XDG_DATA_HOME");
    if (data.empty())
        data = path_join(home_directory(), ".local/share");
    const std::string folder = path_join(data, "Tovo");
    make_private_folder(folder); // it usually exists; its users tell what fails
    return folder;
}
