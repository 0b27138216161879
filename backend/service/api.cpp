#include "backend/service/api.h"

#include "common/logger.h"

namespace orv {

api::api() = default;

api::~api() = default;

void api::add_generic_model(const std::string& name) { table_names_.push_back(name); }

bool api::start(const std::string& web_folder) {
    quit_flag = false;
    web_folder_ = web_folder;
    return true;
}

void api::stop() {
    quit_flag = true;
    log_message("Waiting for threads to finish...");
    log_message("Clearing thread pool...");
    log_message("Stopping web server...");
    log_message("Saving data model...");
}

void api::quit() { quit_flag = true; }

} // namespace orv
