#pragma once
// Project saves into the documents folder and configuration imports.
#include "backend/model/model.h"

#include <string>
#include <vector>

namespace orv {

class api;

enum class export_result : int {
    saved = 0,
    bad_input = 1,   // no file name, or not a plain file name
    file_exists = 2, // save-as onto an existing file without `overwrite` "true"
    not_written = 3, // the project file is not there after copying
    refused = 4,     // the documents folder is, or lies in, one of backend_folders()
};

enum class import_result : int {
    imported = 0,
    refused = 1, // not a configuration, or it could not be installed; nothing changed
};

// Saves the working configuration and copies it into the program documents
// folder: `mode` "save_as" under the request's `filename` (recorded with
// `project` in the settings row), any other mode under the settings row's
// `filename`. Sets `output_path`. Takes model_mutex. A request without
// `mode` (or, for save-as, `project` and `overwrite`) throws std::out_of_range.
// A save that writes nothing leaves the project marked as it was, and one
// that failed (not_written, refused) is logged and told to the pages.
export_result save_project(model &request, api &service);

// Installs a configuration text sent by the page, or the template for the
// text "empty configuration", and loads it. The text must look like a
// configuration and parse as one before anything is replaced. The selected
// network interface survives the import; `synced` marks are reset. Takes
// model_mutex, and rebuilds the devices once it has let it go.
import_result import_configuration(const std::string &text, api &service);

// A name that can only mean a file inside the documents folder: not empty, no
// "/", not "." or "..".
bool is_plain_file_name(const std::string &name);

// The backend's folder (its program, configuration, template, pages and log)
// and its data folder (pid file, temporary files). No file a user names (a
// project save, an export) is written in or below them: it could replace the
// program itself or the project.
std::vector<std::string> backend_folders(api &service);

} // namespace orv
