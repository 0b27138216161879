// The service inside the real backend: the working copy on first start, the
// autosave and the save at stop, a broken configuration moved aside, project
// saves, imports, and requests that fail without stopping the next one.
#include "tests/support/eventually.h"
#include "tests/support/private_mounts.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace tovo_test {
namespace {

using boost::property_tree::ptree;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A JSON object of string members.
std::string json_object(const std::vector<std::pair<std::string, std::string>> &members) {
    ptree tree;
    for (const auto &[name, value] : members)
        tree.put(ptree::path_type(name, '\0'), value);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

class BackendService : public ::testing::Test {
protected:
    void start() {
        backend.start_and_wait();
        ASSERT_TRUE(wait_for_web_port()) << "the web port never answered";
        ASSERT_TRUE(wait_for_working_copy()) << "the working copy was never loaded";
    }

    std::string configuration_path() const { return backend.folder() + "/configuration_tovo.xml"; }
    std::string template_path() const {
        return backend.folder() + "/template_configuration_tovo.xml";
    }
    std::string documents() const { return backend.home() + "/Documents/Tovo"; }

    // Posts a request that stays in `requests` once finished (it belongs to a
    // transaction), and waits until it is no longer waiting.
    ptree run_request(std::vector<std::pair<std::string, std::string>> members) {
        members.emplace_back("transaction_id", "test");
        const auto posted = request("POST", "/requests", json_object(members));
        EXPECT_EQ(posted.status, 200) << posted.raw;
        const std::string id = parse_json(posted.body).get<std::string>("id", "");
        ptree row;
        EXPECT_TRUE(eventually([&] {
            const auto reply = request("GET", "/requests/" + id);
            if (reply.status != 200)
                return false;
            row = parse_json(reply.body);
            return row.get<std::string>("status", "") != "wait";
        })) << "request "
            << id << " never finished";
        return row;
    }

    // A project save-as of the project "Show" under `filename`.
    ptree save_as(const std::string &filename, const std::string &overwrite) {
        return run_request({{"method", "export_config"},
                            {"mode", "save_as"},
                            {"filename", filename},
                            {"project", "Show"},
                            {"overwrite", overwrite}});
    }

    backend_process backend{backend_process::capturing_stderr()};
};

TEST_F(BackendService, FirstStartLoadsTheTemplateAndPicksAnInterface) {
    ASSERT_FALSE(std::filesystem::exists(configuration_path()));
    start();
    ASSERT_TRUE(eventually([&] { return slurp(configuration_path()) == slurp(template_path()); }));
    std::string selected;
    ASSERT_TRUE(eventually([&] {
        const auto reply = request("GET", "/settings/1");
        selected = reply.status == 200
                       ? parse_json(reply.body).get<std::string>("selected_interface", "")
                       : "";
        return !selected.empty();
    }));
    // The namespace's own veth pair; nothing else is there to pick.
    EXPECT_TRUE(selected == "198.51.100.1" || selected == "198.51.100.10") << selected;
    EXPECT_EQ(backend.stop(), 0);
}

TEST_F(BackendService, ChangesAreSavedByTheAutosaveAndAtStop) {
    start();
    const auto posted = request("POST", "/zones", "{\"name\":\"first\"}");
    ASSERT_EQ(posted.status, 200) << posted.raw;
    const std::string id = parse_json(posted.body).get<std::string>("id");
    ASSERT_EQ(request("PUT", "/zones/" + id, "{\"id\":\"" + id + "\",\"name\":\"changed\"}").status,
              200);
    // The autosave comes with the first write-back more than 10 s after the
    // last save or load.
    std::this_thread::sleep_for(11s);
    ASSERT_EQ(
        request("PUT", "/zones/" + id, "{\"id\":\"" + id + "\",\"name\":\"autosaved\"}").status,
        200);
    // The monitor thread's own write-backs may have saved "changed" just
    // before, so the save of "autosaved" can take up to another 10 s: the
    // bound leaves room for that and for a loaded machine.
    EXPECT_TRUE(eventually(
        [&] {
            return slurp(configuration_path()).find("<name>autosaved</name>") != std::string::npos;
        },
        45s));
    EXPECT_NE(backend.read_log().find("Writing configuration to disk..."), std::string::npos);

    ASSERT_EQ(request("PUT", "/zones/" + id, "{\"id\":\"" + id + "\",\"name\":\"at stop\"}").status,
              200);
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_NE(slurp(configuration_path()).find("<name>at stop</name>"), std::string::npos);
    const std::string log = backend.read_log();
    EXPECT_LT(log.find("Waiting for threads to finish..."), log.find("Saving data model..."));
}

TEST_F(BackendService, BrokenConfigurationIsMovedAsideNotOverwritten) {
    const std::string broken = "<configuration><zones><zone><id>1</id><name>half a file";
    std::ofstream(configuration_path(), std::ios::binary) << broken;
    start();
    ASSERT_TRUE(eventually([&] { return slurp(configuration_path()) == slurp(template_path()); }));
    std::vector<std::string> aside;
    for (const auto &entry : std::filesystem::directory_iterator(backend.folder()))
        if (entry.path().filename().string().rfind("configuration_tovo.xml.broken-", 0) == 0)
            aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), broken);
    EXPECT_NE(backend.read_log().find("kept as " + aside[0]), std::string::npos);
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_EQ(slurp(aside[0]), broken);
}

TEST_F(BackendService, ProjectSaveAndSaveAs) {
    start();
    ptree first = save_as("show.xml", "false");
    EXPECT_EQ(first.get<std::string>("status"), "done");
    EXPECT_EQ(first.get<std::string>("export_result"), "0");
    const std::string project_file = documents() + "/show.xml";
    EXPECT_EQ(first.get<std::string>("output_path"), project_file);
    const std::string saved = slurp(project_file);
    EXPECT_NE(saved.find("<filename>show.xml</filename><project>Show</project>"),
              std::string::npos);

    ASSERT_EQ(request("POST", "/zones", "{\"name\":\"later\"}").status, 200);
    ptree again = save_as("show.xml", "false");
    EXPECT_EQ(again.get<std::string>("status"), "done");
    EXPECT_EQ(again.get<std::string>("export_result"), "2");
    EXPECT_EQ(slurp(project_file), saved);

    ptree save = run_request({{"method", "export_config"}, {"mode", "save"}});
    EXPECT_EQ(save.get<std::string>("export_result"), "0");
    EXPECT_NE(slurp(project_file).find("<name>later</name>"), std::string::npos);

    ptree escape = save_as("../escape.xml", "true");
    EXPECT_EQ(escape.get<std::string>("status"), "fail");
    EXPECT_EQ(escape.get<std::string>("export_result"), "1");
    EXPECT_FALSE(std::filesystem::exists(backend.home() + "/Documents/escape.xml"));
}

TEST_F(BackendService, SavesThatFailKeepTheProjectChangedAndSaySo) {
    enter_private_mounts();
    start();
    websocket_client page;
    ASSERT_TRUE(page.connected());
    ASSERT_EQ(request("POST", "/zones", "{\"name\":\"unsaved\"}").status, 200);
    const std::string on_disk = slurp(configuration_path());
    // The folder turns read-only (the log, open already, still takes lines).
    bind_mount read_only(backend.folder());

    EXPECT_EQ(save_as("show.xml", "false").get<std::string>("status"), "fail");
    EXPECT_TRUE(page.wait_for("save_failed", 20s));
    EXPECT_EQ(parse_json(request("GET", "/api/project_status").body)
                  .get<std::string>("project_dirty", ""),
              "true");

    // The final save at the stop fails too: the pages hear it before the
    // stop, and main ends with a failure that says so.
    EXPECT_EQ(backend.stop(), 1);
    EXPECT_TRUE(page.wait_for("save_failed", 20s));
    EXPECT_TRUE(page.wait_for("shutting_down", 20s));
    EXPECT_EQ(slurp(configuration_path()), on_disk);
    EXPECT_NE(backend.read_log().find("Could not save the configuration to " +
                                      configuration_path() + "; it stays marked as changed"),
              std::string::npos)
        << backend.read_log();
    EXPECT_NE(backend.stderr_text().find("The project could not be saved to " +
                                         configuration_path() + " at the stop"),
              std::string::npos)
        << backend.stderr_text();
}

// The folder of saved projects cannot be made (a file where ~/Documents
// belongs): the save fails and the log says why, not only that it failed.
TEST_F(BackendService, ASaveWhoseFolderCannotBeMadeSaysWhy) {
    std::filesystem::create_directories(backend.home());
    std::ofstream(backend.home() + "/Documents") << "a file where the folder belongs";
    start();
    EXPECT_EQ(save_as("show.xml", "false").get<std::string>("status"), "fail");
    EXPECT_NE(backend.read_log().find("Project save refused: " + documents() +
                                      "/show.xml: Not a directory (making its folder " +
                                      documents() + ")"),
              std::string::npos)
        << backend.read_log();
    EXPECT_EQ(backend.stop(), 0);
}

TEST_F(BackendService, ProjectSaveNeverReplacesTheProgram) {
    // ~/Documents/Tovo is a link to the backend's own folder.
    std::filesystem::create_directories(backend.home() + "/Documents");
    std::filesystem::create_directory_symlink(backend.folder(), documents());
    start();
    const std::string program = slurp(backend.folder() + "/main");
    const std::string template_text = slurp(template_path());
    for (const char *name : {"main", "template_configuration_tovo.xml"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(save_as(name, "true").get<std::string>("status"), "fail");
    }
    EXPECT_TRUE(slurp(backend.folder() + "/main") == program); // not printed: megabytes
    EXPECT_EQ(slurp(template_path()), template_text);
    EXPECT_EQ(backend.stop(), 0);
}

// Every regular file under `folder` with its content (the log aside: the
// backend writes it all along).
std::map<std::string, std::string> files_under(const std::string &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() != "tovo.log")
            files[entry.path().string()] = slurp(entry.path().string());
    return files;
}

// ~/Documents/Tovo is one of the backend's own subfolders, bind-mounted: it
// has that folder's identity but another parent, so a walk up from it never
// meets the backend's folder.
class BackendServiceBindMount : public BackendService,
                                public ::testing::WithParamInterface<const char *> {};

TEST_P(BackendServiceBindMount, SaveAndExportNeverReachTheBackendsSubfolder) {
    const std::string subfolder = backend.folder() + "/" + GetParam();
    enter_private_mounts();
    std::filesystem::create_directories(documents());
    bind_mount documents_mount(subfolder, documents(), bind_mount::access::writable);
    start();
    const std::string page = request("GET", "/").body;
    ASSERT_NE(page.find("<html"), std::string::npos) << page.substr(0, 200);
    const std::map<std::string, std::string> before = files_under(backend.folder());

    for (const char *name : {"index.html", "example1.xml"}) {
        SCOPED_TRACE(name);
        ptree saved = save_as(name, "true");
        EXPECT_EQ(saved.get<std::string>("status"), "fail");
        ptree exported =
            run_request({{"method", "export_tesira"}, {"output_path", documents() + "/" + name}});
        EXPECT_EQ(exported.get<std::string>("status"), "fail");
    }
    EXPECT_TRUE(files_under(backend.folder()) == before)
        << "a file under the backend's folder changed";
    EXPECT_EQ(request("GET", "/").body, page);
    EXPECT_EQ(backend.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Subfolders, BackendServiceBindMount,
                         ::testing::Values("html", "examples"));

TEST_F(BackendService, ImportOfATextAndOfTheEmptyConfiguration) {
    start();
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1</id>"
        "</setting></settings><zones><zone><id>4</id><name>imported</name></zone></zones>"
        "</configuration>";
    ptree imported = run_request({{"method", "import_config"}, {"data", text}});
    EXPECT_EQ(imported.get<std::string>("status"), "done");
    EXPECT_EQ(slurp(configuration_path()), text);
    const auto zone = request("GET", "/zones/4");
    ASSERT_EQ(zone.status, 200);
    EXPECT_EQ(parse_json(zone.body).get<std::string>("name"), "imported");

    ptree refused =
        run_request({{"method", "import_config"}, {"data", "<settings/><configuration/>"}});
    EXPECT_EQ(refused.get<std::string>("status"), "fail");
    EXPECT_EQ(slurp(configuration_path()), text);

    ptree empty = run_request({{"method", "import_config"}, {"data", "empty configuration"}});
    EXPECT_EQ(empty.get<std::string>("status"), "done");
    EXPECT_EQ(slurp(configuration_path()), slurp(template_path()));
    EXPECT_EQ(request("GET", "/zones/4").status, 404);
}

TEST_F(BackendService, AnEditWhileTheProjectIsSavedKeepsTheProjectChanged) {
    // A page edits a row over REST while a project save of 3,000 rows runs.
    // An edit that is not in the project file leaves the project changed,
    // or the front end would close without asking.
    std::string zones;
    for (int id = 1; id <= 3000; ++id)
        zones += "<zone><id>" + std::to_string(id) + "</id><name>zone " + std::to_string(id) +
                 "</name></zone>";
    std::string text = slurp(template_path());
    text.insert(text.rfind("</configuration>"), "<zones>" + zones + "</zones>");
    std::ofstream(configuration_path(), std::ios::binary) << text;
    start();
    const std::string project_file = documents() + "/show.xml";
    // How long a save takes here, so that the edits fall across it.
    const auto measured = std::chrono::steady_clock::now();
    ASSERT_EQ(save_as("show.xml", "true").get<std::string>("status"), "done");
    const auto save_time = std::chrono::steady_clock::now() - measured;

    int missed = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string name = "edit " + std::to_string(attempt);
        std::thread saver([&] {
            EXPECT_EQ(run_request({{"method", "export_config"}, {"mode", "save"}})
                          .get<std::string>("status"),
                      "done");
        });
        std::this_thread::sleep_for(save_time * (attempt % 16) / 12);
        ASSERT_EQ(request("PUT", "/zones/1", "{\"id\":\"1\",\"name\":\"" + name + "\"}").status,
                  200);
        saver.join();
        if (slurp(project_file).find("<name>" + name + "</name>") != std::string::npos)
            continue;
        ++missed;
        EXPECT_EQ(parse_json(request("GET", "/api/project_status").body)
                      .get<std::string>("project_dirty", ""),
                  "true");
    }
    // The edits did fall after the save's read of the tables.
    EXPECT_GT(missed, 0);
    EXPECT_EQ(backend.stop(), 0);
}

TEST_F(BackendService, BadRequestFailsAndTheNextStillRuns) {
    start();
    ptree bad = run_request({{"method", "get"}, {"frame_id", "abc"}});
    EXPECT_EQ(bad.get<std::string>("status"), "fail");
    ptree throwing = run_request({{"method", "export_config"}}); // no mode
    EXPECT_EQ(throwing.get<std::string>("status"), "fail");
    EXPECT_EQ(save_as("n.xml", "false").get<std::string>("status"), "done");
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
    EXPECT_EQ(backend.stop(), 0);
}

} // namespace
} // namespace tovo_test
