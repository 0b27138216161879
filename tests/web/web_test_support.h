#pragma once
// A real backend with its web port ready, for the web API tests.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backend_process.h"
#include "tests/support/occurrences.h"
#include "tests/support/process_status.h"
#include "tests/web/web_client.h"

namespace tovo_test {

class web_backend_test : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start_and_wait();
        ASSERT_TRUE(wait_for_web_port()) << "the web port never answered";
        ASSERT_TRUE(wait_for_working_copy()) << "the working copy was never loaded";
    }

    backend_process backend;
};

inline boost::property_tree::ptree parse_json(const std::string &text) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
}

// The rows of a JSON list reply, each as a tree.
inline std::vector<boost::property_tree::ptree> parse_rows(const std::string &text) {
    std::vector<boost::property_tree::ptree> rows;
    const auto tree = parse_json("{\"rows\":" + text + "}");
    for (const auto &[key, row] : tree.get_child("rows"))
        rows.push_back(row);
    return rows;
}

// How often `text` occurs in the backend's log.
inline std::size_t log_count(const backend_process &backend, const std::string &text) {
    return occurrences(backend.read_log(), text);
}

// A JSON request row of `size` bytes that no handler serves: every route with
// a body takes it when its size does.
inline std::string row_of_size(std::size_t size) {
    const std::string head = "{\"method\":\"no_such_method\",\"type\":\"requests\",\"name\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The resident memory of a process in KiB (VmRSS), or 0 when it cannot be read.
inline long resident_kib(pid_t pid) {
    return status_field(pid, "VmRSS");
}

inline std::string attribute(const boost::property_tree::ptree &row, const std::string &name) {
    return row.get<std::string>(name, "<absent>");
}

inline void split_words(const std::string &text, std::vector<std::string> &out) {
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
}

} // namespace tovo_test
