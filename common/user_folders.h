#pragma once
// The per-user folders (the Linux stand-in for the platform's Documents and
// Application Support folders). Backend and front end use the same functions,
// so both find "main.pid" in the same place.
#include <string>

// $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR entry of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Documents.
// A relative path in any of them is ignored, as the base directory
// convention asks: the default applies in its place.
std::string documents_directory();

// documents_directory() + "/Tovo" (saved projects); created with its parents
// (mode 0700) when missing.
std::string documents_app_dir();

// $XDG_DATA_HOME/Tovo, default $HOME/.local/share/Tovo (pid files, front-end
// logs; a relative XDG_DATA_HOME is ignored); created with its parents (mode
// 0700) when missing.
std::string app_support_dir();

// Makes `path` and its missing parents (mode 0700). 0 when it is a folder
// now, else the error of the first step that failed (ENOTDIR when a file
// stands where a folder should be): that step is why nothing can be written
// under it.
int make_private_folder(const std::string &path);

// Why nothing can be written into `folder` when the folder itself is the
// cause, for the user: the system's text for make_private_folder's error and
// the folder ("Read-only file system (making its folder /x/Tovo)"). Empty
// when it is a folder now. The folders above are made without a word, as
// they usually exist; a file that cannot be written in one is told with
// this first.
std::string folder_making_failure(const std::string &folder);

// $HOME, else the password database's home folder of the user.
std::string home_directory();
