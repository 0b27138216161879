/*
 * Builds a service in a fresh temporary folder for each test: it writes a minimal template, points
 * HOME and the XDG folders into that folder, then registers the backend tables, paths, handlers,
 * hooks and a recording client queue. The hooks read the fixture's own clock and interface list.
 * The destructor stops the service only once start_service has marked it started, then detaches
 * the queue and removes both folders.
 */
#include "tests/service/service_fixture.h"

#include "backend/request_handlers.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovo_test {

namespace {

// A minimal template: one settings row and one project_dirty row, each with id 1.
constexpr const char *template_text =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<configuration><settings><setting><id>1</id></setting></settings>"
    "<project_dirty><project_dirt><id>1</id><project_dirty>0</project_dirty></project_dirt>"
    "</project_dirty></configuration>";

std::string make_temp_folder() {
    const char *base = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, otherwise /tmp; mkdtemp fills in the XXXXXX in place,
    // so pattern ends up as the created folder's path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovo-service-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

} // namespace

const std::vector<std::string> &backend_table_names() {
    // The list is built once and handed out by reference.
    static const std::vector<std::string> names = {
        "settings",           "impedance_sweeps",  "requests",         "frames",
        "channels",           "project_dirty",     "ui_states",        "versions",
        "preferred_speakers", "preferred_cables",  "preferences",      "amp_locations",
        "assigned_frames",    "assigned_circuits", "zone_lstemplates", "zones",
        "lstemplate_bands",   "lstemplates",       "cables",           "speakers"};
    return names;
}

std::string read_text_file(const std::string &path) {
    // Binary mode keeps the bytes unchanged, so tests can compare saved files byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> files_in(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted, so tests can compare listings whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
}

service_fixture::service_fixture() {
    folder = make_temp_folder();
    configuration_path = folder + "/configuration_tovo.xml";
    template_path = folder + "/template_configuration_tovo.xml";
    // Beside the program folder, not inside it: a project save never writes
    // into the backend's own folder.
    documents_folder = folder + "-Documents";
    write_text_file(template_path, template_text);
    // The per-user folders of this test process only.
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", documents_folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);

    for (const auto &name : backend_table_names())
        service.add_generic_model(name);
    service.set_configuration_path(configuration_path);
    service.set_template_path(template_path);
    service.set_examples_path(folder + "/examples");
    service.set_version_text("1.3.3.10303003");
    service.set_request_handlers(orv::backend_request_handler_table());
    orv::service_hooks hooks;
    // The lambda reads the atomic on every call, so a test can advance clock_seconds while the
    // service threads run.
    hooks.wall_clock = [this] { return clock_seconds.load(); };
    hooks.list_network_interfaces = [this] { return interfaces; };
    service.set_hooks(std::move(hooks));
    service.add_client_queue(&page);
}

service_fixture::~service_fixture() {
    // A service that was never started, or that a test already stopped and cleared the flag for,
    // is not stopped again.
    if (started)
        service.stop();
    service.remove_client_queue(&page);
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing inside a destructor.
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::remove_all(documents_folder, ignored);
}

void service_fixture::start_service() {
    ASSERT_TRUE(service.start(folder + "/html/"));
    started = true;
}

std::vector<std::string> service_fixture::take_messages() {
    std::vector<std::string> messages;
    // The size is read once, so messages pushed while draining wait for the next call.
    for (std::size_t n = page.size(); n > 0; --n) {
        std::string text;
        if (!page.pop(text))
            break;
        messages.push_back(text);
    }
    return messages;
}

} // namespace tovo_test
