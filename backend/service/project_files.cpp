#include "backend/service/project_files.h"

#include "backend/service/api.h"
#include "backend/service/settings.h"

#include "backend/model/configuration_file.h"
#include "common/atomic_file.h"
#include "common/files.h"
#include "common/folder_handle.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/user_folders.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace orv {

namespace {

constexpr const char *empty_configuration = "empty configuration";

// The text must also parse and carry usable ids, so a text that would load as
// an empty or half project never replaces the working copy.
bool parses_as_configuration(const std::string &text, api &service) {
    try {
        read_configuration_text(text, service.saved_tables());
        return true;
    } catch (const std::exception &e) {
        log_message(std::string("Refusing the configuration import: ") + log_excerpt(e.what()));
        return false;
    }
}

// Whether a project file may be written into the open documents folder:
// not into a folder that cannot be opened, and never into the backend's own
// folders (~/Documents/Tovo can be the folder the program was unpacked in,
// or a link to it), where a save would replace the program, its template or
// the working copy. Nothing has been changed when it answers.
std::optional<export_result> refuse_documents_folder(api &service, const folder_handle &documents,
                                                     const std::string &path) {
    if (!documents.is_open()) {
        const std::string folder = dir_name(path);
        std::string cause = folder_making_failure(folder);
        if (cause.empty() && !folder_handle(folder).is_open()) // there, but not for us
            cause = std::string(std::strerror(errno)) + " (opening its folder " + folder + ")";
        if (!cause.empty())
            log_message("Project save refused: " + log_excerpt(path) + ": " + log_excerpt(cause));
        service.report_failed_save("the project", path);
        return export_result::not_written;
    }
    if (documents.lies_within(backend_folders(service))) {
        log_message("Project save refused: " + log_excerpt(path) +
                    " lies in the backend's folder or its data folder");
        service.report_failed_save("the project", path);
        return export_result::refused;
    }
    return std::nullopt;
}

// Saves the working copy with the project marked clean and copies it to the
// project file. When either fails the project keeps its changed mark, and
// the failure is logged and told to the pages. Pages edit the tables
// meanwhile (their routes take no model_mutex): `mark` tells the caller
// whether the file can hold them all.
bool write_project(api &service, const folder_handle &documents, const std::string &name,
                   const std::string &path, api::project_save_mark &mark) {
    mark = service.clear_project_mark_for_save();
    if (!service.save_data_model()) { // reported there
        service.restore_project_mark(mark);
        return false;
    }
    if (copy_file(service.configuration_path(), documents, name) &&
        documents.has_regular_file(name))
        return true;
    service.restore_project_mark(mark);
    // The working copy was just written with the clean mark: the next save
    // writes the mark the project has kept.
    service.dirty_flag = true;
    service.report_failed_save("the project", path);
    return false;
}

export_result save_as(model &request, api &service, const std::string &folder,
                      const folder_handle &documents, model settings) {
    if (!request.has("filename") || !is_plain_file_name(request.get_string("filename")))
        return export_result::bad_input;
    const std::string name = request.get_string("filename");
    settings.set("filename", name);
    settings.set("project", request.get_string("project"));
    const std::string path = path_join(folder, name);
    const bool overwrite = request.get_string("overwrite") == "true";
    if (const auto refused = refuse_documents_folder(service, documents, path))
        return *refused;
    if (!overwrite && documents.has_entry(name))
        return export_result::file_exists;
    request.set("output_path", path);

    generic_model &settings_table = service.get_generic_model("settings");
    const model old_settings = get_settings(service);
    std::vector<std::string> changed;
    settings_table.update(settings, &changed);

    api::project_save_mark mark;
    if (!write_project(service, documents, name, path, mark)) {
        settings_table.replace(old_settings);
        return export_result::not_written;
    }
    service.set_project_up_to_date(mark);
    service.broadcast_message("sigupdate");
    if (service.hooks().build_notification) {
        const std::string message =
            service.hooks().build_notification("settings", get_settings(service), changed);
        if (!message.empty())
            service.broadcast_message(message);
    }
    return export_result::saved;
}

export_result save(model &request, api &service, const std::string &folder,
                   const folder_handle &documents, const model &settings) {
    const std::string name = settings.get_string_or("filename", "");
    if (!is_plain_file_name(name))
        return export_result::bad_input;
    const std::string path = path_join(folder, name);
    if (const auto refused = refuse_documents_folder(service, documents, path))
        return *refused;
    request.set("output_path", path);
    api::project_save_mark mark;
    if (!write_project(service, documents, name, path, mark))
        return export_result::not_written;
    service.set_project_up_to_date(mark);
    return export_result::saved;
}

} // namespace

std::vector<std::string> backend_folders(api &service) {
    std::vector<std::string> folders{app_support_dir()};
    if (!service.configuration_path().empty())
        folders.push_back(dir_name(service.configuration_path()));
    return folders;
}

bool is_plain_file_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

export_result save_project(model &request, api &service) {
    std::lock_guard lock(service.model_mutex);
    const std::string folder = documents_app_dir();
    // Opened once: the look for an existing file, the copy and the look
    // after it all concern this one folder, whatever a link on its path
    // names meanwhile (a save-as without `overwrite` must never replace a
    // project file it did not see).
    const folder_handle documents(folder);
    const model settings = get_settings(service);
    if (request.get_string("mode") == "save_as")
        return save_as(request, service, folder, documents, settings);
    return save(request, service, folder, documents, settings);
}

import_result import_configuration(const std::string &text, api &service) {
    const bool empty = text == empty_configuration;
    if (!empty && !looks_like_configuration(text))
        return import_result::refused;
    log_message("Importing configuration ");

    std::unique_lock lock(service.model_mutex);
    if (!empty && !parses_as_configuration(text, service))
        return import_result::refused;
    const std::string selected = get_settings(service).get_string_or("selected_interface", "");

    // Installed before any table is emptied: a failed write leaves both the
    // file and the tables as they were.
    const bool installed = empty ? copy_file(service.template_path(), service.configuration_path())
                                 : write_file_atomically(service.configuration_path(), text);
    if (!installed) {
        log_message("Could not install the imported configuration at " +
                    service.configuration_path());
        return import_result::refused;
    }
    // Until the rebuild below, the devices registered serve the bindings of
    // the frames replaced here.
    const binding_change change(service.devices);
    // `requests` is left alone: requests in flight keep their rows and ids.
    service.clear_models();
    service.load_data_model(false);
    update_network_interface_settings(service, selected);
    service.reset_synced();
    lock.unlock();
    // After the interface is restored: the Mirel devices go out on it.
    service.rebuild_devices(false);
    return import_result::imported;
}

} // namespace orv
