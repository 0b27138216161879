#pragma once
// A real backend driven as the page drives it: jobs registered and started
// over REST, their outcome heard on the page's websocket.
#include "tests/support/eventually.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovo_test {

using boost::property_tree::ptree;

inline std::string json_object(const std::vector<std::pair<std::string, std::string>> &members) {
    ptree tree;
    for (const auto &[name, value] : members)
        tree.put(ptree::path_type(name, '\0'), value);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

// A project with its settings row and nothing else.
inline constexpr const char *empty_project =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
    "<settings><setting><id>1</id></setting></settings></configuration>\n";

// A design Mirel frame 1 of model 5 with channels 1-4.
inline constexpr const char *design_frame =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
    "<settings><setting><id>1</id></setting></settings>"
    "<frames><frame><id>1</id><frame_type>mirel</frame_type><model>5</model><name>Stage</name>"
    "<channels>1 2 3 4</channels></frame></frames><channels>"
    "<channel><id>1</id><frame_id>1</frame_id></channel>"
    "<channel><id>2</id><frame_id>1</frame_id></channel>"
    "<channel><id>3</id><frame_id>1</frame_id></channel>"
    "<channel><id>4</id><frame_id>1</frame_id></channel>"
    "</channels></configuration>\n";

class backend_jobs : public ::testing::Test {
protected:
    void start(const char *configuration = nullptr) {
        if (configuration) {
            std::ofstream out(backend.folder() + "/configuration_tovo.xml");
            out << configuration;
        }
        backend.start_and_wait();
        ASSERT_TRUE(wait_for_web_port()) << "the web port never answered";
        ASSERT_TRUE(wait_for_working_copy()) << "the working copy was never loaded";
    }

    // An import the page started: the id of its request, and when it was
    // started.
    struct started_import {
        std::string id;
        std::chrono::steady_clock::time_point began;
        // What the page hears of the request's end.
        std::string outcome() const { return "\"type\":\"requests\",\"id\":\"" + id + "\""; }
    };

    // Registers an import of `project` and starts it, as the page does (the
    // start of a large project takes a while: it is read first).
    void start_import(const std::string &project, started_import &job) {
        const auto registered =
            request("POST", "/api/job/register/", json_object({{"method", "import_config"}}));
        ASSERT_EQ(registered.status, 200) << registered.raw;
        job.id = parse_json(registered.body).get<std::string>("id", "");
        job.began = std::chrono::steady_clock::now();
        const auto started = request(
            "POST", "/api/job/start/",
            json_object({{"method", "import_config"}, {"id", job.id}, {"data", project}}), {}, 60s);
        ASSERT_EQ(started.status, 200) << started.status;
    }

    // Registers and starts a job as the page does, and waits until the
    // page's websocket hears its status change; answers that status ("start"
    // for a refresh that turned into a sync).
    std::string run_job(websocket_client &page,
                        const std::vector<std::pair<std::string, std::string>> &members,
                        std::string *id_out = nullptr) {
        const auto registered = request("POST", "/api/job/register/", json_object(members));
        EXPECT_EQ(registered.status, 200) << registered.raw;
        ptree row = parse_json(registered.body);
        const std::string id = row.get<std::string>("id", "");
        if (id_out)
            *id_out = id;
        std::vector<std::pair<std::string, std::string>> started = members;
        started.emplace_back("id", id);
        const auto reply = request("POST", "/api/job/start/", json_object(started));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const std::string path = "\"type\":\"requests\",\"id\":\"" + id + "\"";
        // Bounded by time, not by count: monitoring passes and other jobs
        // may send many texts before this job's status.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto text = page.next_text(15s);
            if (!text)
                break;
            heard.push_back(*text);
            if (text->find(path) == std::string::npos)
                continue;
            for (const char *status : {"done", "fail", "start"})
                if (text->find(std::string("\"status\":\"") + status + "\"") != std::string::npos)
                    return status;
        }
        return "<no status heard>";
    }

    std::vector<ptree> rows(const std::string &table) {
        const auto reply = request("GET", "/" + table);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return parse_rows(reply.body);
    }

    backend_process backend;
    std::vector<std::string> heard; // websocket texts run_job has read
};

} // namespace tovo_test
