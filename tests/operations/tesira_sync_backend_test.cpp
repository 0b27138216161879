// Tesira design exchange and sync transactions through the real backend, as
// the page drives them: REST routes, jobs and the websocket. Each case runs
// in a network namespace of its own.
#include "tests/operations/backend_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovo_test {
namespace {

using TesiraSyncBackend = backend_jobs;

// Opens with std::ofstream's default mode, so an existing file is cut to empty before `text` goes
// in; a failure to open is not reported here and only shows when something later reads the file.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

// One Tesira block is imported into the started project, then exported two ways that must agree;
// the frame count of two at the end means the import added one frame to one that was already
// there.
TEST_F(TesiraSyncBackend, ImportThenExportTheSameDesign) {
    start(design_frame);
    websocket_client page;
    // Jobs go out only after the backend has greeted this websocket client, so every run_job below
    // talks to a connected page.
    ASSERT_TRUE(page.wait_for("new front end connected"));
    const std::string design = backend.folder() + "/design.xml";
    write_file(design, "<?xml version=\"1.0\"?><Tesira><Blocks>"
                       "<ORVELUND_AMP instanceTag=\"Amp1\" proxyIPAddress=\"198.51.100.10\">"
                       "<ampName>Balcony</ampName></ORVELUND_AMP></Blocks></Tesira>");

    // The block's name, Balcony, matches no frame of the project, so the import makes a new frame,
    // marked with origin "discovery".
    EXPECT_EQ(run_job(page, {{"method", "import_tesira"}, {"input_path", design}}), "done");
    std::string balcony;
    // Every frame is scanned rather than looked up, so a frame named Balcony is checked wherever
    // it sits; if none matches, `balcony` stays empty and the ASSERT below ends the test.
    for (const ptree &frame : rows("frames"))
        if (attribute(frame, "name") == "Balcony") {
            balcony = attribute(frame, "id");
            EXPECT_EQ(attribute(frame, "frame_type"), "tesira");
            EXPECT_EQ(attribute(frame, "device_id"), "Amp1");
            EXPECT_EQ(attribute(frame, "__origin__"), "discovery");
        }
    ASSERT_FALSE(balcony.empty());
    // Eight channels in all, four of them made for the new amplifier frame.
    EXPECT_EQ(rows("channels").size(), 8u);
    // The import also saved the project file, which now names the new frame.
    EXPECT_NE(backend.read_file(backend.folder() + "/configuration_tovo.xml").find("Balcony"),
              std::string::npos);

    // Written under the home folder, outside the backend's own folder, where an export is allowed.
    const std::string exported = backend.home() + "/export.xml";
    EXPECT_EQ(run_job(page, {{"method", "export_tesira"}, {"output_path", exported}}), "done");
    const auto reply = request("GET", "/api/export/tesira/");
    EXPECT_EQ(reply.status, 200);
    // The job's file and the REST reply must hold the same bytes.
    EXPECT_EQ(backend.read_file(exported), reply.body);
    EXPECT_NE(reply.body.find("<Name>Balcony</Name>"), std::string::npos);
    EXPECT_EQ(reply.body.find("Stage"), std::string::npos); // the Mirel frame stays out

    // Refused paths end "fail" and write or read nothing.
    EXPECT_EQ(run_job(page, {{"method", "export_tesira"}, {"output_path", "export.xml"}}), "fail");
    // A folder that does not exist fails just like the relative path above.
    EXPECT_EQ(run_job(page, {{"method", "export_tesira"},
                             {"output_path", backend.folder() + "/missing/export.xml"}}),
              "fail");
    // /dev/zero never ends; the import must still come back with "fail" instead of reading it
    // forever.
    EXPECT_EQ(run_job(page, {{"method", "import_tesira"}, {"input_path", "/dev/zero"}}), "fail");
    // Still two frames: none of the refused jobs added one.
    EXPECT_EQ(rows("frames").size(), 2u);
    // Each refusal must come from the handlers' own checks, not from an exception left to reach
    // the top of the backend.
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

// The configuration copies of "get" syncs in the private tmp folder.
std::vector<std::string> copies_in(const std::string &folder) {
    std::vector<std::string> names;
    // A missing folder counts as empty, so directory_iterator is never handed a path that does not
    // exist, which would make it throw.
    if (std::filesystem::exists(folder))
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    return names;
}

// A "get" sync keeps a copy of the configuration in tmp; cancelling it with its request id brings
// that copy back, which undoes the rename made in the meantime, and removes the copy.
TEST_F(TesiraSyncBackend, GetThenCancelPutsTheProjectBack) {
    // A copy an earlier run left behind goes at start.
    const std::string tmp = backend.app_support_dir() + "/tmp";
    std::filesystem::create_directories(tmp);
    // A file that looks like a copy left behind must be gone once the backend has started.
    write_file(tmp + "/tmp-Old123", "left over");
    start(design_frame);
    EXPECT_TRUE(copies_in(tmp).empty());
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));

    // run_job fills get_id with the id of the sync request, and the cancel below needs that id.
    std::string get_id;
    EXPECT_EQ(
        run_job(page, {{"method", "sync"}, {"status", "start"}, {"direction", "get"}}, &get_id),
        "done");
    // Exactly one copy while the get sync is open.
    EXPECT_EQ(copies_in(tmp).size(), 1u);
    const auto renamed =
        request("PUT", "/frames/1", json_object({{"id", "1"}, {"name", "Renamed"}}));
    EXPECT_EQ(renamed.status, 200) << renamed.raw;
    // The test polls, since it does not count on the rename being in the table at the moment the
    // 200 reply comes.
    ASSERT_TRUE(eventually([&] { return attribute(rows("frames")[0], "name") == "Renamed"; }));

    // A cancel naming an unknown request, with a file outside the backend as its configuration,
    // fails and restores nothing: the rename stays.
    EXPECT_EQ(run_job(page, {{"method", "sync"},
                             {"status", "cancel"},
                             {"sync_request_id", "999"},
                             {"current_config", "/etc/hostname"}}),
              "fail");
    EXPECT_EQ(attribute(rows("frames")[0], "name"), "Renamed");

    EXPECT_EQ(
        run_job(page, {{"method", "sync"}, {"status", "cancel"}, {"sync_request_id", get_id}}),
        "done");
    // A cancel with the real id brings back the name from before the get.
    EXPECT_EQ(attribute(rows("frames")[0], "name"), "Stage");
    EXPECT_TRUE(copies_in(tmp).empty()) << "the copy restored is gone";

    // A copy stays while its request does and goes once the request has left.
    EXPECT_EQ(
        run_job(page, {{"method", "sync"}, {"status", "start"}, {"direction", "get"}}, &get_id),
        "done");
    EXPECT_EQ(copies_in(tmp).size(), 1u);
    // Deleting the request through REST, rather than cancelling it, also removes the copy, though
    // only after a while.
    EXPECT_EQ(request("DELETE", "/requests/" + get_id).status, 200);
    EXPECT_TRUE(eventually([&] { return copies_in(tmp).empty(); }));

    // A direction other than get fails.
    EXPECT_EQ(run_job(page, {{"method", "sync"}, {"status", "start"}, {"direction", "sideways"}}),
              "fail");
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

} // namespace
} // namespace tovo_test
