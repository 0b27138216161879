#pragma once
// The backend's service object: one instance, made by main and shared by
// every thread. It owns the tables, the worker threads and the web server.
#include <atomic>
#include <string>
#include <vector>

namespace orv {

class api {
public:
    api();
    ~api();
    api(const api&) = delete;
    api& operator=(const api&) = delete;

    // Adds an empty table; only before start() (the list stays fixed while
    // the service runs).
    void add_generic_model(const std::string& name);
    const std::vector<std::string>& table_names() const { return table_names_; }

    // Starts the service serving `web_folder`. False when the web server could
    // not start (the caller then stops the service and exits).
    bool start(const std::string& web_folder);
    // Stops the threads and the web server and saves the configuration.
    void stop();
    // Asks the service to stop (a worker that gives up); main notices quit_flag.
    void quit();

    void set_version_text(const std::string& text) { version_text_ = text; }
    void set_configuration_path(const std::string& path) { configuration_path_ = path; }
    void set_template_path(const std::string& path) { template_path_ = path; }
    void set_examples_path(const std::string& path) { examples_path_ = path; }
    const std::string& version_text() const { return version_text_; }
    const std::string& configuration_path() const { return configuration_path_; }
    const std::string& template_path() const { return template_path_; }
    const std::string& examples_path() const { return examples_path_; }

    // Set by stop() and quit(), cleared by start(); read by main's control loop.
    std::atomic<bool> quit_flag{false};

private:
    std::vector<std::string> table_names_;
    std::string configuration_path_;
    std::string template_path_;
    std::string examples_path_;
    std::string version_text_;
    std::string web_folder_;
};

} // namespace orv
