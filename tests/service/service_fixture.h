#pragma once
// A service object as main sets it up (the twenty tables, the paths), in a
// private temporary folder, with a clock the test sets and a recording
// websocket client. Its threads are started only by tests that need them.
#include "backend/service/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {

// The tables in the order main makes them.
const std::vector<std::string> &backend_table_names();

std::string read_text_file(const std::string &path);
void write_text_file(const std::string &path, const std::string &text);
std::vector<std::string> files_in(const std::string &folder);

class service_fixture : public ::testing::Test {
protected:
    service_fixture();
    ~service_fixture() override;

    // Texts the pages would have received since the last call.
    std::vector<std::string> take_messages();
    // Start the worker threads (no web server).
    void start_service();
    // Waits (bounded) until `done` holds; false when it never did.
    template <typename Predicate> bool eventually(Predicate done, int timeout_ms = 10000);

    std::string folder;             // the program folder
    std::string configuration_path; // folder + "/configuration_tovo.xml"
    std::string template_path;
    std::string documents_folder; // where project saves go
    std::atomic<std::int64_t> clock_seconds{1000000};
    std::vector<orv::network_interface_entry> interfaces{{"tovo0", "198.51.100.1"}};
    orv::api service;
    orv::client_queue page;
    bool started = false;
};

template <typename Predicate> bool service_fixture::eventually(Predicate done, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace tovo_test
