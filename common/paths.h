#pragma once
// Composing and splitting "/"-separated path texts. Nothing here normalises,
// resolves or checks a path: ".." and doubled separators stay in the text.
#include <string>

// a + "/" + b, always inserting exactly one "/" (existing ones are kept).
std::string path_join(const std::string &a, const std::string &b);
// a + "/" + b + "/" + c.
std::string path_join3(const std::string &a, const std::string &b, const std::string &c);
// The text after the last "/"; the whole path without "/"; "" when it ends in "/".
std::string base_name(const std::string &path);
// The text before the last "/"; the whole path without "/"; "" for "/name".
std::string dir_name(const std::string &path);
std::string copy_path(const std::string &path);

// The current working folder; "." when it cannot be read.
std::string current_directory();

// The folder holding the running executable: the folder of /proc/self/exe,
// else of realpath(argv0), else "." (never a bare program name).
std::string program_folder(const char *argv0);
