/*
 * String helpers for "/"-separated paths, plus two folder lookups: the working folder through
 * getcwd, and the executable's folder through /proc/self/exe or realpath of argv0. base_name and
 * dir_name both split at the last '/', so they divide a path at the same place.
 */
#include "common/paths.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <unistd.h>

std::string path_join(const std::string &a, const std::string &b) {
    return a + "/" + b;
}

std::string path_join3(const std::string &a, const std::string &b, const std::string &c) {
    return a + "/" + b + "/" + c;
}

std::string base_name(const std::string &path) {
    const auto slash = path.rfind('/');
    // Example: "a/b/c" gives "c", and "a/b/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string &path) {
    const auto slash = path.rfind('/');
    // Example: "a/b/c" gives "a/b", "/name" gives "", and "name" gives "name", not ".".
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string copy_path(const std::string &path) {
    return path;
}

std::string current_directory() {
    // getcwd(nullptr, 0) allocates what the path needs, so long paths work too.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string(".");
}

std::string program_folder(const char *argv0) {
    std::string exe(PATH_MAX, '\0');
    // readlink neither terminates nor reports truncation; a result filling the whole buffer may be
    // cut, so only a strictly shorter one is used.
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
        exe.resize(static_cast<std::size_t>(n));
        return dir_name(exe);
    }
    if (argv0 != nullptr) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(argv0, nullptr), &std::free);
        // A relative argv0 is resolved against the current working folder.
        if (real)
            return dir_name(real.get());
    }
    return ".";
}
