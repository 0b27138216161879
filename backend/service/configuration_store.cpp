// Saving every table into the configuration file and loading them back.
//
// The file is the project's working copy and is never lost: a save replaces
// it atomically and a failed save keeps the dirty flag (the next autosave
// tries again); only a missing file is replaced by the template, never one
// that is there but cannot be read; a file that does not load (it does not parse, holds NUL
// bytes, has another root, or its ids are unusable) is moved aside and the
// template is loaded in its place, so the next save cannot overwrite the
// user's data with an empty project; a file that loads only in part (a row
// without id ends its table) is loaded so, but a copy is kept aside first.
#include "backend/service/api.h"

#include "backend/model/configuration_file.h"
#include "common/file_check.h"
#include "common/files.h"
#include "common/free_memory.h"
#include "common/logger.h"

#include <cerrno>
#include <exception>
#include <optional>

namespace orv {

std::vector<generic_model *> api::saved_tables() {
    std::vector<generic_model *> result;
    for (auto &table : tables_)
        if (table.name() != unsaved_table)
            result.push_back(&table);
    return result;
}

bool api::save_data_model() {
    // Cleared before the tables are read: a change made while the file is
    // written marks it again and is saved next time.
    dirty_flag = false;
    bool saved = false;
    int error = 0;
    try {
        saved = save_configuration_file(configuration_path_, saved_tables());
        error = saved ? 0 : errno;
    } catch (const std::exception &e) {
        log_message(std::string("Could not build the configuration: ") + log_excerpt(e.what()));
    }
    last_save_error_ = error;
    if (!saved) {
        dirty_flag = true;
        report_failed_save("the configuration", configuration_path_);
    }
    record_save_time();
    return saved;
}

void api::report_failed_save(const std::string &what, const std::string &path) {
    log_message("Could not save " + what + " to " + path + "; it stays marked as changed");
    broadcast_message("save_failed");
}

bool api::save_data_model_locked() {
    std::lock_guard lock(model_mutex);
    return save_data_model();
}

void api::load_data_model(bool copy_template_when_missing) {
    // Cleared before the tables are replaced: a page's edit that lands after
    // the load marks them again and is saved with the next save.
    dirty_flag = false;
    // Only a working copy that is not there is replaced by the template: one
    // that cannot be read (another user's, a FIFO, a link) is the user's
    // project all the same, and stays as it is.
    file_check working_copy = check_file(configuration_path_, file_use::read);
    if (working_copy.absent() && copy_template_when_missing) {
        copy_file(template_path_, configuration_path_);
        working_copy = check_file(configuration_path_, file_use::read);
    }
    if (!working_copy.usable() && !working_copy.absent())
        log_message("Configuration " + configuration_path_ + " cannot be read (" +
                    working_copy.cause + "); keeping the tables as they are");

    if (working_copy.usable()) {
        const std::vector<generic_model *> tables = saved_tables();
        std::optional<configuration_rows> loaded;
        try {
            loaded = read_configuration_file(configuration_path_, tables);
        } catch (const invalid_configuration &e) {
            log_message(std::string("Configuration does not load: ") + log_excerpt(e.what()));
            if (!move_aside_broken_file(configuration_path_).empty()) {
                copy_file(template_path_, configuration_path_);
                try {
                    loaded = read_configuration_file(configuration_path_, tables);
                } catch (const std::exception &again) {
                    log_message(std::string("The template does not load either: ") +
                                log_excerpt(again.what()));
                }
            }
        } catch (const std::exception &e) {
            log_message("Configuration " + configuration_path_ + " could not be read (" +
                        log_excerpt(e.what()) + "); keeping the tables as they are");
        }
        // Rows that were dropped are still in the file: it is copied aside
        // before the next save can write over it.
        if (loaded && !loaded->cut_short.empty())
            copy_aside_incomplete_file(configuration_path_);
        if (loaded)
            replace_tables([&] {
                for (std::size_t i = 0; i < tables.size(); ++i)
                    tables[i]->assign(std::move(loaded->rows[i]));
            });
    }

    announce_project_mark();
    record_save_time();
    give_back_free_memory();
}

void api::load_data_model_locked(bool copy_template_when_missing) {
    // Until the rebuild that follows, the devices registered serve the
    // bindings of the frames replaced here.
    const binding_change change(devices);
    {
        std::lock_guard lock(model_mutex);
        load_data_model(copy_template_when_missing);
    }
    rebuild_devices(false);
}

void api::rebuild_devices(bool keep_offline_marks) {
    if (hooks_.generate_devices) {
        hooks_.generate_devices(*this, keep_offline_marks);
        return;
    }
    // Without a way to make devices the set stays as it is: no rebuild is
    // owed that anyone could wait for.
    devices.settle(devices.announced_changes());
}

void api::remake_devices(const rebound_frames &rebound) {
    if (!rebound.empty() && hooks_.remake_devices)
        hooks_.remake_devices(*this, rebound);
}

void api::clear_models() {
    replace_tables([this] {
        for (generic_model *table : saved_tables())
            table->clear();
    });
}

} // namespace orv
