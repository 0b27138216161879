// The Tesira export document, design imports and server association, on the
// real tables of a service with fake devices.
#include "operations/device_handlers.h"
#include "operations/device_makers.h"
#include "operations/tesira_xml.h"
#include "tests/common/temp_folder.h"
#include "tests/model/deep_xml.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The declaration that each export begins with; tests put it in front of the texts they expect and
// of the design files they write.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Joins the folder named by TOVO_TESIRA_DESIGNS and the file name with one slash.
std::string design(const std::string &name) {
    return std::string(TOVO_TESIRA_DESIGNS) + "/" + name;
}

// A design file with these blocks (each the text inside <Blocks>).
std::string blocks_design(const std::vector<std::string> &blocks) {
    std::string text = declaration + "<Tesira><Blocks>";
    for (const std::string &block : blocks)
        text += block;
    return text + "</Blocks></Tesira>";
}

// Builds one amplifier block; the arguments go in as they are, not escaped, so a test can put
// entity references or raw bytes into the tag, the address or the name.
std::string block(const std::string &tag, const std::string &address, const std::string &name) {
    return "<ORVELUND_AMP instanceTag=\"" + tag + "\" proxyIPAddress=\"" + address +
           "\"><ampName>" + name + "</ampName></ORVELUND_AMP>";
}

// A design of `count` blocks on one server, each its own amplifier:
// tags "<tag_prefix>0", "<tag_prefix>1", ..., names "A0", "A1", ...
std::string numbered_design(int count, const std::string &tag_prefix) {
    std::vector<std::string> blocks;
    blocks.reserve(count);
    for (int i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        // All blocks share one address, so only the tags tell the amplifiers apart; for example,
        // count 3 with prefix "Amp " gives the tags "Amp 0", "Amp 1" and "Amp 2" with the names
        // A0, A1 and A2.
        blocks.push_back(block(tag_prefix + number, "198.51.100.10", "A" + number));
    }
    return blocks_design(blocks);
}

// Tests call the handlers directly on the fixture's service and read the status they leave on the
// request; service, frames, channels, folder, configuration_path, fakes, add_frame and
// take_messages come from registry_fixture.
class TesiraXml : public tovo_test::registry_fixture {
protected:
    // A folder outside the backend's folder and its data folder.
    tovo_test::temp_folder elsewhere;

    // The design goes into `elsewhere`, so the import reads an absolute path outside the backend's
    // folders; the function returns the status the handler set on the request.
    std::string import_text(const std::string &text) {
        const std::string path = elsewhere / "design.xml";
        tovo_test::write_text_file(path, text);
        orv::model request;
        request.set("input_path", path);
        orv::handle_import_tesira(request, service);
        return request.get_string("status");
    }
    // Returns the status the handler leaves, which the tests compare with "done" or "fail".
    std::string export_to(const std::string &path) {
        orv::model request;
        request.set("output_path", path);
        orv::handle_export_tesira(request, service);
        return request.get_string("status");
    }
    // Inserts a channel row built from the pairs and returns row.id as read after the insert,
    // which the tests then use as the channel's id.
    int add_channel(attributes values) {
        orv::model row;
        for (const auto &[name, text] : values)
            row.set(name, text);
        channels.insert(row);
        return row.id;
    }
    // The export as text, built straight from the tables with none of the path checks; the file
    // tests compare what was written against it.
    std::string exported() { return orv::xml_text(orv::generate_tesira_xml(frames, channels)); }
    // All rows of the service's requests table with this method, such as the "get" requests an
    // import queues.
    std::vector<orv::model> requests_of(const char *method) {
        return service.get_generic_model("requests").find_all("method", method);
    }
};

// With only a Mirel frame in the project, the export is a self-closed System element: only tesira
// frames are written.
TEST_F(TesiraXml, EmptyProjectExportsAnEmptySystem) {
    add_frame({{"frame_type", "mirel"}, {"name", "Mirel amp"}, {"channels", ""}});
    EXPECT_EQ(exported(), declaration + "<System/>");
}

TEST_F(TesiraXml, FrameExportsByteForByteWithEscapedTexts) {
    const int channel = add_channel({{"name", "1"}});
    add_frame({{"frame_type", "tesira"},
               {"model", "4"},
               {"accessory_card", "X&Y"},
               {"name", "Amp <1>"},
               {"channels", std::to_string(channel).c_str()}});
    // This Mirel frame must not appear in the export.
    add_frame({{"frame_type", "mirel"}, {"name", "never exported"}});
    // The characters "&", "<" and ">" come out escaped in attributes and in text alike; model 4
    // with a card set gives "VX-R Ta"; and Room, Rack and Position stay empty.
    EXPECT_EQ(exported(),
              declaration +
                  "<System><Frame model=\"VX-R Ta\"><Host card=\"Tesira slave\"><accessorycard "
                  "card=\"X&amp;Y\" audiofailover=\"false\"/></Host><Name>Amp "
                  "&lt;1&gt;</Name><Placement><Room/><Rack/><Position/></Placement><Channels "
                  "count=\"1\"><Channel id=\"1\"><Name>1</Name><Zone/></Channel></Channels></"
                  "Frame></System>");
}

TEST_F(TesiraXml, ModelNameFollowsCodeAndAccessoryCard) {
    struct example {
        const char *model; // nullptr: no `model` attribute on the row
        const char *card;  // nullptr: no `accessory_card`
        const char *expected;
    };
    // As these examples expect, codes 4, 6, 8 and 3 each give a name, and a non-empty card adds a
    // trailing "a" (6 with an empty card still gives "VX-K T"); code 9, code 2, a non-number or no
    // model at all give no model attribute.
    const example examples[] = {
        {"4", "c", "VX-R Ta"},    {"6", nullptr, "VX-K T"},  {"8", "c", "VX-N Ta"},
        {"3", nullptr, "VX-S T"}, {"6", "", "VX-K T"},       {"9", nullptr, nullptr},
        {"2", "c", nullptr},      {"abc", nullptr, nullptr}, {nullptr, nullptr, nullptr},
    };
    for (const example &e : examples) {
        orv::model row;
        row.set("frame_type", "tesira");
        row.set("name", "A");
        row.set("channels", "");
        if (e.model)
            row.set("model", e.model);
        if (e.card)
            row.set("accessory_card", e.card);
        // Each example replaces the table's content, so the export holds one Frame and the path
        // below finds that frame.
        frames.clear();
        frames.insert(row);
        const orv::xml_tree tree = orv::generate_tesira_xml(frames, channels);
        // get_optional comes back empty when the attribute is absent, which is what the examples
        // without a name require.
        const auto name = tree.get_optional<std::string>("System.Frame.<xmlattr>.model");
        if (e.expected)
            EXPECT_EQ(name.value_or("(none)"), e.expected) << (e.model ? e.model : "absent");
        else
            EXPECT_FALSE(name) << (e.model ? e.model : "absent");
    }
}

TEST_F(TesiraXml, ChannelsAreNumberedByPositionAndMissingTextsStayEmpty) {
    std::string ids;
    for (const char *zone : {"Z1", "Z2", "Z3"})
        ids += std::to_string(add_channel({{"name", "ch"}, {"zone", zone}})) + " ";
    ids += "999"; // listed, but no such channel row
    add_frame({{"frame_type", "tesira"}, {"channels", ids.c_str()}}); // no name either
    const orv::xml_tree tree = orv::generate_tesira_xml(frames, channels);
    const orv::xml_tree &frame = tree.get_child("System.Frame");
    EXPECT_EQ(frame.get<std::string>("Name"), "");
    EXPECT_EQ(frame.get<std::string>("Host.accessorycard.<xmlattr>.audiofailover"), "false");
    // count covers every listed id, the missing 999 included: three rows plus one gives 4.
    EXPECT_EQ(frame.get<std::string>("Channels.<xmlattr>.count"), "4");
    std::vector<std::string> seen;
    for (const auto &[key, channel] : frame.get_child("Channels"))
        if (key == "Channel")
            seen.push_back(channel.get<std::string>("<xmlattr>.id") + ":" +
                           channel.get<std::string>("Name") + ":" +
                           channel.get<std::string>("Zone"));
    // Channel ids are positions 1 to 4, not row ids, and the missing row gives a channel whose
    // Name and Zone are empty.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:ch:Z1", "2:ch:Z2", "3:ch:Z3", "4::"}));
}

TEST_F(TesiraXml, ExportWritesOnlyAbsolutePathsInExistingFolders) {
    add_frame({{"frame_type", "tesira"}, {"name", "Amp"}, {"channels", ""}});
    const std::string folder = elsewhere.path();
    const std::string good = folder + "/design.xml";
    // A dangling link: its target does not exist, so a write that followed it would create
    // elsewhere.xml, which is checked further down.
    ASSERT_EQ(::symlink((folder + "/elsewhere.xml").c_str(), (folder + "/link.xml").c_str()), 0);
    // A real folder, to be refused as a file target.
    std::filesystem::create_directory(folder + "/sub");
    struct example {
        std::string path;
        bool written;
    };
    const example examples[] = {
        {good, true},
        {"design.xml", false},                   // relative
        {"../../design.xml", false},             // relative, climbing
        {folder + "/missing/design.xml", false}, // no such folder
        {folder + "/sub", false},                // a folder, not a file
        {folder + "/link.xml", false},           // a link is not followed
        {folder + "/", false},                   // no file name
    };
    // Each path goes through the handler on its own; only the first may end "done".
    for (const example &e : examples) {
        orv::model request;
        request.set("output_path", e.path);
        orv::handle_export_tesira(request, service);
        EXPECT_EQ(request.get_string("status"), e.written ? "done" : "fail") << e.path;
    }
    // Only the good path was written, and it holds the same bytes that exported() builds.
    EXPECT_EQ(tovo_test::read_text_file(good), exported());
    EXPECT_FALSE(std::filesystem::exists(folder + "/elsewhere.xml"));

    // A request with no output_path fails as well.
    orv::model no_path;
    orv::handle_export_tesira(no_path, service);
    EXPECT_EQ(no_path.get_string("status"), "fail");
}

TEST_F(TesiraXml, ExportNeverReplacesTheBackendsOwnFiles) {
    add_frame({{"frame_type", "tesira"}, {"name", "Amp"}, {"channels", ""}});
    // Saved first, so the project file exists and its text can be compared once the refusals are
    // over.
    ASSERT_TRUE(service.save_data_model());
    const std::string project = tovo_test::read_text_file(configuration_path);
    const std::string data_folder = folder + "/data/Tovo"; // $XDG_DATA_HOME/Tovo
    std::filesystem::create_directories(data_folder);
    tovo_test::write_text_file(folder + "/main", "the program");
    tovo_test::write_text_file(data_folder + "/main.pid", "1234");
    std::filesystem::create_directory(folder + "/html");
    // Links from `elsewhere` into the backend's folder and its data folder: a path through either
    // must be refused just like the direct path.
    ASSERT_EQ(::symlink(folder.c_str(), (elsewhere / "backend").c_str()), 0);
    ASSERT_EQ(::symlink(data_folder.c_str(), (elsewhere / "data").c_str()), 0);
    // Existing files and new names alike are refused anywhere in those folders, and so are
    // spellings with ".." or "//" that lead back to a refused place.
    const std::string refused[] = {
        configuration_path,
        folder + "/main",
        folder + "/new_file.xml",
        folder + "/html/index.html",
        folder + "/html/../configuration_tovo.xml",
        folder + "//main",
        data_folder + "/main.pid",
        data_folder + "/export.xml",
        elsewhere / "backend/configuration_tovo.xml", // through a link to the folder
        elsewhere / "backend/html/x.xml",
        elsewhere / "data/main.pid",
    };
    // The log is captured so that the refusal message can be found at the end.
    tovo_test::log_capture log;
    for (const std::string &path : refused)
        EXPECT_EQ(export_to(path), "fail") << path;
    // None of the refused places changed, and no new file appeared in them.
    EXPECT_EQ(tovo_test::read_text_file(configuration_path), project);
    EXPECT_EQ(tovo_test::read_text_file(folder + "/main"), "the program");
    EXPECT_EQ(tovo_test::read_text_file(data_folder + "/main.pid"), "1234");
    EXPECT_FALSE(std::filesystem::exists(folder + "/new_file.xml"));
    EXPECT_FALSE(std::filesystem::exists(data_folder + "/export.xml"));
    EXPECT_NE(log.text().find("Tesira export refused"), std::string::npos);
}

TEST_F(TesiraXml, ExportReplacesAnotherFileWhole) {
    add_frame({{"frame_type", "tesira"}, {"name", "Amp"}, {"channels", ""}});
    const std::string target = elsewhere / "design.xml";
    const std::string kept = elsewhere / "old.xml";
    tovo_test::write_text_file(target, "the old design");
    // A second name for the old file: a write in place would change it too.
    ASSERT_EQ(::link(target.c_str(), kept.c_str()), 0);
    // The target gets the export while the hard-linked name keeps the old text, so the name
    // `target` now refers to a new file.
    EXPECT_EQ(export_to(target), "done");
    EXPECT_EQ(tovo_test::read_text_file(target), exported());
    EXPECT_EQ(tovo_test::read_text_file(kept), "the old design");
    // Exactly the two names remain, with no temporary file left beside them.
    EXPECT_EQ(tovo_test::files_in(elsewhere.path()).size(), 2u) << "a temporary file was left";
}

// Every regular file below `root` (links not followed) with its content.
std::map<std::string, std::string> files_below(const std::string &root) {
    // The keys are full paths as the iterator gives them, so two maps of the same root compare
    // path for path; with its default options recursive_directory_iterator does not go down into
    // linked folders.
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[entry.path().string()] = tovo_test::read_text_file(entry.path());
    return files;
}

// The files below `root` that are not as `before` holds them (changed, new
// or gone), and the temporary files among them.
struct folder_changes {
    std::vector<std::string> changed;
    std::vector<std::string> temporaries;
};
// `before` defaults to empty, and then every file counts as changed; called that way, only the
// list of temporary files is of use.
folder_changes changes_below(const std::string &root,
                             const std::map<std::string, std::string> &before = {}) {
    folder_changes found;
    std::map<std::string, std::string> after = files_below(root);
    for (const auto &[path, content] : after) {
        const auto old = before.find(path);
        if (old == before.end() || old->second != content)
            found.changed.push_back(path);
        // A temporary file is known by ".tmp-" in its path, whether or not it changed.
        if (path.find(".tmp-") != std::string::npos)
            found.temporaries.push_back(path);
    }
    // A second pass adds the files that were in `before` and are now gone.
    for (const auto &[path, content] : before)
        if (!after.contains(path))
            found.changed.push_back(path);
    return found;
}

TEST_F(TesiraXml, AFolderLinkSwitchedWhileExportsRunNeverRedirectsThem) {
    // A link that points at a safe folder when the export looks at it and at
    // the backend's folder a moment later must not carry the export there:
    // it would replace the project or the program itself.
    add_frame({{"frame_type", "tesira"}, {"name", "Amp"}, {"channels", ""}});
    ASSERT_TRUE(service.save_data_model());
    tovo_test::write_text_file(folder + "/main", "the program");
    // A snapshot of every file in the backend's folder, the saved project and "main" included, to
    // compare with once the race is over.
    const std::map<std::string, std::string> backend_before = files_below(folder);
    tovo_test::log_capture log; // thousands of refusals go to a private log
    const std::string safe = elsewhere / "safe";
    const std::string link = elsewhere / "link";
    const std::string next = elsewhere / "next";
    std::filesystem::create_directory(safe);
    // The link starts out at `safe`.
    ASSERT_EQ(::symlink(safe.c_str(), link.c_str()), 0);

    std::atomic<bool> exporting{true};
    // Each round points the link at the other folder: the backend's folder on the first round,
    // `safe` on the next, and so on until `exporting` is cleared.
    std::thread switcher([&] {
        // Each switch is one rename: the link always names one folder.
        for (bool to_backend = true; exporting; to_backend = !to_backend) {
            ::symlink((to_backend ? folder : safe).c_str(), next.c_str());
            ::rename(next.c_str(), link.c_str());
        }
    });
    int written = 0, refused = 0;
    // Runs for thirty seconds by the clock, going round three names: "configuration_tovo.xml" and
    // "main" exist in the backend's folder, and "design.xml" is the third.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end)
        for (const char *name : {"configuration_tovo.xml", "main", "design.xml"})
            ++(export_to(link + "/" + name) == "done" ? written : refused);
    exporting = false;
    switcher.join();

    // Both counts go into the test report.
    RecordProperty("written", written);
    RecordProperty("refused", refused);
    // Both outcomes must have happened; otherwise the switching never met an export.
    EXPECT_GT(written, 0) << "no export found the safe folder";
    EXPECT_GT(refused, 0) << "no export found the backend's folder";
    const folder_changes backend = changes_below(folder, backend_before);
    // The message after << is only worked out when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(backend.changed.empty())
        << backend.changed.size() << " files changed in the backend's folder, e.g. "
        << backend.changed.front();
    // Called with no snapshot, so every file under `elsewhere` counts; only its temporary files
    // are used.
    const folder_changes outside = changes_below(elsewhere.path());
    const std::size_t left = backend.temporaries.size() + outside.temporaries.size();
    EXPECT_EQ(left, 0u)
        << "temporary files left, e.g. "
        << (outside.temporaries.empty() ? backend.temporaries : outside.temporaries).front();
    // Some export of "main" did land in `safe`, with the full export text.
    EXPECT_EQ(tovo_test::read_text_file(safe + "/main"), exported());
}

TEST_F(TesiraXml, ImportBindsNamedFrameAndMakesNewOneWithAGetRequest) {
    const int c1 = add_channel({{"name", "L"}, {"synced", "true"}});
    const int c2 = add_channel({{"name", "R"}});
    const int stage =
        add_frame({{"name", "Stage left"},
                   {"frame_type", "mirel"},
                   {"channels", (std::to_string(c1) + " " + std::to_string(c2)).c_str()}});
    tovo_test::log_capture log;
    // Messages sent so far are dropped, so only the import's own are compared.
    take_messages();

    orv::model request;
    request.set("input_path", design("two_blocks.xml"));
    orv::handle_import_tesira(request, service);
    EXPECT_EQ(request.get_string("status"), "done");
    // The import sends exactly one message, "sigupdate".
    EXPECT_EQ(take_messages(), std::vector<std::string>{"sigupdate"});

    // A block whose name matches an existing frame rebinds that frame: the Mirel frame becomes
    // tesira, takes the block's tag and address, and it and its channels are marked unsynced.
    const orv::model bound = frames.get(stage);
    EXPECT_EQ(bound.get_string("frame_type"), "tesira");
    EXPECT_EQ(bound.get_string("device_id"), "Amp1");
    EXPECT_EQ(bound.get_string("server_address"), "198.51.100.10");
    EXPECT_EQ(bound.get_string("synced"), "false");
    for (const int c : {c1, c2}) {
        const orv::model channel = channels.get(c);
        EXPECT_EQ(channel.get_string("device_id"), "Amp1");
        EXPECT_EQ(channel.get_string("frame_type"), "tesira");
        EXPECT_EQ(channel.get_string("synced"), "false");
    }

    // The second block names no frame, so a new frame is made, with four channels named by number
    // and one "get" request.
    const orv::model made = frames.find("name", "Balcony");
    EXPECT_EQ(made.get_string("__origin__"), "discovery");
    EXPECT_EQ(made.get_string("channel_names"), "1 2 3 4");
    EXPECT_EQ(made.get_string("device_id"), "Amp 2");
    EXPECT_EQ(made.get_string("server_address"), "198.51.100.11");
    const std::vector<orv::model> made_channels =
        channels.find_all("frame_id", std::to_string(made.id));
    ASSERT_EQ(made_channels.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(made_channels[i].get_string("name"), std::to_string(i + 1));
        // New channels store synced as "0", while rebound rows store "false".
        EXPECT_EQ(made_channels[i].get_string("synced"), "0");
        EXPECT_EQ(made_channels[i].get_string("frame_type"), "tesira");
        EXPECT_EQ(made_channels[i].get_string("device_id"), "Amp 2");
    }

    const std::vector<orv::model> gets = requests_of("get");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].get_string("frame_id"), std::to_string(made.id));
    EXPECT_EQ(gets[0].get_string("device_id"), "Amp 2");
    // The request lists the same channel ids as the frame.
    EXPECT_EQ(gets[0].get_string("channels"), made.get_string("channels"));

    // Saved, and both blocks have their devices.
    const std::string saved = tovo_test::read_text_file(configuration_path);
    EXPECT_NE(saved.find("Balcony"), std::string::npos);
    EXPECT_NE(saved.find("<device_id>Amp1</device_id>"), std::string::npos);
    // A device was made for each block, keyed by "tesira", the address and the tag.
    EXPECT_NE(fakes.made_for("tesira 198.51.100.10 Amp1"), nullptr);
    EXPECT_NE(fakes.made_for("tesira 198.51.100.11 Amp 2"), nullptr);
}

// Rows are made whole, in one go: a new amplifier's frame, channels and
// request carry exactly these attributes in this order, and the log says the
// same, line by line.
TEST_F(TesiraXml, ANewAmplifiersRowsAndLogLinesAreExactlyThese) {
    tovo_test::log_capture log;
    orv::tesira_binding binding;
    // A reference into `binding`, so it sees the requests that bind_design_blocks adds.
    const std::vector<orv::model> &requests = binding.requests;
    const std::string path = elsewhere / "design.xml";
    tovo_test::write_text_file(path, blocks_design({block("Amp 7", "198.51.100.7", "Foyer")}));
    // Binds directly, without the import handler; the test takes a return of 0 as success.
    ASSERT_EQ(orv::bind_design_blocks(service, path, binding), 0);

    using list = orv::model::attribute_list;
    const orv::model frame = frames.find("name", "Foyer");
    const std::string id = std::to_string(frame.id);
    // stoi reads the first number of the id list, so "5 6 7 8" gives 5; the test expects the other
    // three ids to follow on from it.
    const int first = std::stoi(frame.get_string("channels")); // the first of four in a row
    std::string ids;
    for (int i = 0; i < 4; ++i)
        ids += (i ? " " : "") + std::to_string(first + i);
    // attribute_list keeps its order, so this compares the names, the values and their order.
    EXPECT_EQ(frame.attributes(), (list{{"id", id},
                                        {"name", "Foyer"},
                                        {"__origin__", "discovery"},
                                        {"channels", ids},
                                        {"channel_names", "1 2 3 4"},
                                        {"frame_type", "tesira"},
                                        {"device_id", "Amp 7"},
                                        {"server_address", "198.51.100.7"}}));
    std::string lines;
    for (int i = 0; i < 4; ++i) {
        const std::string channel = std::to_string(first + i);
        EXPECT_EQ(channels.get(first + i).attributes(), (list{{"id", channel},
                                                              {"frame_id", id},
                                                              {"frame_name", "Foyer"},
                                                              {"device_id", "Amp 7"},
                                                              {"name", std::to_string(i + 1)},
                                                              {"synced", "0"},
                                                              {"frame_type", "tesira"}}));
        // The log line expected for each channel, from the "]" that ends its stamp onward.
        lines += "] Generating chan w/ id: " + channel + " for frame " + id + "\n";
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].attributes(), (list{{"__type__", "request"},
                                              {"frame_id", id},
                                              {"device_id", "Amp 7"},
                                              {"channels", ids},
                                              {"method", "get"},
                                              {"status", "wait"}}));
    // Each line in order, with its stamp cut off.
    const std::string text = log.text();
    std::string logged;
    // Goes through the log line by line; a last piece without a newline is left out.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end + 1 - at);
        logged += line.substr(line.find(']'));
    }
    // These are the only lines: one for the new entry, then one for each channel, in order.
    EXPECT_EQ(logged, "] Assoc: name not found, creating new entry\n" + lines);
}

TEST_F(TesiraXml, RefusedImportChangesNothing) {
    add_frame({{"name", "Balcony"}, {"frame_type", "mirel"}, {"channels", ""}});
    const std::string fifo = folder + "/fifo.xml";
    // A FIFO that has no writer, so a read would wait forever; the import must still end "fail".
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Designs broken in different ways, then a missing file, a relative path, an endless device,
    // the FIFO and a folder.
    const std::string paths[] = {
        design("no_blocks.xml"),
        design("comment_in_blocks.xml"),
        design("second_without_tag.xml"),
        design("quoted_tag.xml"),
        design("host_name_address.xml"),
        design("malformed.xml"),
        design("missing.xml"),
        "tesira_designs/two_blocks.xml",
        "/dev/zero",
        fifo,
        folder,
    };
    // After each failure the Balcony frame stays unbound, and no frame or channel has been added.
    for (const std::string &path : paths) {
        orv::model request;
        request.set("input_path", path);
        orv::handle_import_tesira(request, service);
        EXPECT_EQ(request.get_string("status"), "fail") << path;
        const orv::model frame = frames.find("name", "Balcony");
        EXPECT_FALSE(frame.has("device_id")) << path;
        EXPECT_EQ(frames.size(), 1u) << path;
        EXPECT_EQ(channels.size(), 0u) << path;
    }
    EXPECT_TRUE(requests_of("get").empty());
    EXPECT_TRUE(fakes.made.empty());

    // Even without an input_path, one "sigupdate" message goes out, just as with an import that
    // succeeds.
    orv::model no_path;
    take_messages();
    orv::handle_import_tesira(no_path, service);
    EXPECT_EQ(no_path.get_string("status"), "fail");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"sigupdate"});
}

TEST_F(TesiraXml, OneBadValueRefusesTheWholeFile) {
    const int stage = add_frame({{"name", "Stage"}, {"frame_type", "mirel"}, {"channels", ""}});
    const std::string good = block("Amp1", "198.51.100.10", "Stage");
    // Each bad block sits between two good ones; the whole file fails, so even the good first
    // block binds nothing.
    const std::string refused[] = {
        block("Amp2", "198.51.100.10", "A&#1;"),
        block("Amp2", "198.51.100.10", "A&#xFFFE;"),
        block("Amp2", "198.51.100.10", "A&#0;"),
        block("Amp2", "198.51.100.10", "A\xff\xfe"),
        block("Amp2", "198.51.100.10", "A\xc3"),        // cut-off sequence
        block("Amp2", "198.51.100.10", "\xed\xa0\x80"), // a surrogate
        block("Amp&#1;", "198.51.100.10", "B"),
        block("Amp\xff", "198.51.100.10", "B"),
        block("Amp&#10;", "198.51.100.10", "B"),
        block("Amp&#13;", "198.51.100.10", "B"),
        block("Amp&quot;", "198.51.100.10", "B"),
        block("Amp&#127;", "198.51.100.10", "B"),
        block("", "198.51.100.10", "B"),
        block("Amp2", "198.51.100.10&#0;", "B"),
        block("Amp2", "198.51.100.300", "B"),
        // Closing tags that name other elements.
        "<ORVELUND_AMP instanceTag=\"A\" proxyIPAddress=\"198.51.100.1\"><ampName>B</ORVELUND_AMP>"
        "</ampName>",
    };
    for (const std::string &bad : refused) {
        EXPECT_EQ(import_text(blocks_design({good, bad, good})), "fail") << bad;
        EXPECT_FALSE(frames.get(stage).has("device_id")) << bad;
        EXPECT_EQ(frames.size(), 1u) << bad;
        EXPECT_EQ(channels.size(), 0u) << bad;
    }
    // Closing tags in the wrong order at the Blocks level fail as well.
    EXPECT_EQ(import_text(declaration + "<Tesira><Blocks>" + good + "</Tesira></Blocks>"), "fail");
    EXPECT_TRUE(requests_of("get").empty());
    EXPECT_TRUE(fakes.made.empty());
}

TEST_F(TesiraXml, ImportTakesEveryTagTheClientSends) {
    // A tab or a non-ASCII letter goes into a command as it is.
    EXPECT_EQ(import_text(blocks_design({block("Amp\t1", "198.51.100.10", "Tab"),
                                         block("Verstärker", "198.51.100.10", "Grüße")})),
              "done");
    // The tab and the non-ASCII letters reach device_id and the device maker unchanged.
    EXPECT_EQ(frames.find("name", "Tab").get_string("device_id"), "Amp\t1");
    EXPECT_EQ(frames.find("name", "Grüße").get_string("device_id"), "Verstärker");
    EXPECT_NE(fakes.made_for("tesira 198.51.100.10 Amp\t1"), nullptr);
}

TEST_F(TesiraXml, DeepOrDoctypeDesignsAreRefusedBeforeParsing) {
    add_frame({{"name", "Stage"}, {"frame_type", "mirel"}, {"channels", ""}});
    // Each deep form is tried after the Tesira and Blocks openings, and also on its own.
    for (const auto &[form, text] : tovo_test::deep_xml_forms()) {
        EXPECT_EQ(import_text(declaration + "<Tesira><Blocks>" + text), "fail") << form;
        EXPECT_EQ(import_text(text), "fail") << form;
    }
    // A DOCTYPE in front of a design that is otherwise valid is refused.
    EXPECT_EQ(import_text("<!DOCTYPE Tesira>" + blocks_design({block("A", "198.51.100.1", "B")})),
              "fail");
    // Only the frame added here remains.
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(TesiraXml, RebindingWritesOnlyTheBindingBack) {
    // A page edits the frame while an import rebinds it again and again:
    // every edit must stay, which a write-back of a whole copy taken before
    // the edit would undo. The page finds its own last edit in place before
    // each new one.
    const int stage = add_frame({{"name", "Stage"}, {"frame_type", "mirel"}, {"channels", ""}});
    // 5000 blocks all name Stage, so the import rebinds the same frame over and over while the
    // page thread writes.
    std::vector<std::string> blocks(5000, block("Amp1", "198.51.100.10", "Stage"));
    std::atomic<bool> importing{true};
    std::atomic<int> undone{0};
    std::thread page([&] {
        for (int i = 1; importing; ++i) {
            // Counts every time the page's previous edit is missing; before the first edit
            // get_string_or gives "0", which matches i - 1 = 0.
            if (frames.get(stage).get_string_or("edit", "0") != std::to_string(i - 1))
                ++undone;
            orv::model edit(stage);
            edit.set("edit", std::to_string(i));
            // The update carries only the "edit" attribute for the row with id `stage`.
            frames.update(edit);
        }
    });
    EXPECT_EQ(import_text(blocks_design(blocks)), "done");
    importing = false;
    page.join();
    EXPECT_EQ(undone, 0) << "edits undone by the import";
    EXPECT_EQ(frames.get(stage).get_string("device_id"), "Amp1");
}

TEST_F(TesiraXml, AFrameMovedToAnotherBlockReadsAsNotYetAnswered) {
    // Its rows spoke of the block it left; the same binding again changes
    // nothing of what the monitoring found.
    const int stage = add_frame({{"name", "Stage"},
                                 {"frame_type", "tesira"},
                                 {"device_id", "Amp1"},
                                 {"server_address", "198.51.100.10"},
                                 {"mon_network_status", "online"},
                                 {"mon_frame_status", "0"},
                                 {"channels", ""}});
    // The same server and tag as the row already has: the monitoring values stay as they were.
    EXPECT_EQ(import_text(blocks_design({block("Amp1", "198.51.100.10", "Stage")})), "done");
    EXPECT_EQ(frames.get(stage).get_string("mon_network_status"), "online");
    EXPECT_EQ(frames.get(stage).get_string("mon_frame_status"), "0");

    // Only the address changes, and the monitoring fields are reset to "offline" and frame status
    // "3".
    EXPECT_EQ(import_text(blocks_design({block("Amp1", "198.51.100.11", "Stage")})), "done");
    EXPECT_EQ(frames.get(stage).get_string("server_address"), "198.51.100.11");
    EXPECT_EQ(frames.get(stage).get_string("mon_network_status"), "offline");
    EXPECT_EQ(frames.get(stage).get_string("mon_frame_status"), "3");
}

TEST_F(TesiraXml, AStopDuringAnImportEndsItSoon) {
    // The stop comes while the first devices are made: no further device is
    // made (each may take seconds to reach its server) and nothing is asked.
    orv::device_makers makers = fakes.makers();
    std::atomic<int> made{0};
    // Wraps the fake maker: each call counts itself and raises the stop flag before it makes the
    // device, so the stop arrives during the first makes.
    makers.make_tesira = [&, base = makers.make_tesira](const std::string &address,
                                                        const std::string &tag,
                                                        const orv::tesira_login_hooks &hooks) {
        ++made;
        service.quit_flag = true;
        return base(address, tag, hooks);
    };
    orv::set_device_makers(makers);
    // The import still ends "done", and all 500 frames are made and saved; the stop cuts short
    // only the making of devices and the get requests.
    EXPECT_EQ(import_text(numbered_design(500, "Amp")), "done");
    EXPECT_LE(made, 16) << "one device at most for each worker that had begun";
    EXPECT_EQ(frames.size(), 500u);
    EXPECT_TRUE(requests_of("get").empty());
    EXPECT_NE(tovo_test::read_text_file(configuration_path).find("A499"), std::string::npos);

    // A stop before the binding binds nothing.
    EXPECT_EQ(import_text(blocks_design({block("Late", "198.51.100.10", "Late")})), "fail");
    // find throws model_not_found when no row matches: the Late frame was never made.
    EXPECT_THROW(frames.find("name", "Late"), orv::model_not_found);
    // Cleared, so that nothing after this point sees a stop.
    service.quit_flag = false;
}

// The attribute lists of every row, in the order get_all gives them, for comparing whole tables.
std::vector<orv::model::attribute_list> rows_of(const orv::generic_model &table) {
    std::vector<orv::model::attribute_list> rows;
    for (const orv::model &row : table.get_all())
        rows.push_back(row.attributes());
    return rows;
}

TEST_F(TesiraXml, AStopWhileBlocksAreBoundLeavesTheProjectAsItWas) {
    // The stop comes part-way through the binding of a large design, one of
    // whose blocks names a frame of the project: the import fails, and
    // nothing of it is in the tables, the file or the requests.
    const int c1 = add_channel({{"name", "L"}, {"synced", "true"}});
    add_frame({{"name", "A7"}, {"frame_type", "mirel"}, {"channels", std::to_string(c1).c_str()}});
    ASSERT_TRUE(service.save_data_model());
    const std::string saved = tovo_test::read_text_file(configuration_path);
    // Snapshots of both tables and of the saved file, taken before the import.
    const auto frames_before = rows_of(frames), channels_before = rows_of(channels);
    // 100000 blocks whose names A0, A1, ... include A7, the name of the existing frame.
    const std::string design = numbered_design(100000, "Amp ");
    tovo_test::log_capture log;

    // The stopper waits until 1000 new ids have been taken past this next_id and then raises the
    // stop, so the stop falls part-way through the binding.
    const std::uint32_t first_new = frames.next_id;
    std::atomic<bool> importing{true};
    std::thread stopper([&] {
        // The loop also ends if the import finishes first.
        while (importing && frames.next_id < first_new + 1000)
            std::this_thread::yield();
        service.quit_flag = true;
    });
    EXPECT_EQ(import_text(design), "fail");
    importing = false;
    stopper.join();
    service.quit_flag = false;

    EXPECT_TRUE(log.contains("Tesira import: the backend stops; nothing is bound"));
    // Every row must be identical, not just the counts.
    EXPECT_TRUE(rows_of(frames) == frames_before) << frames.size() << " frames";
    EXPECT_TRUE(rows_of(channels) == channels_before) << channels.size() << " channels";
    EXPECT_EQ(tovo_test::read_text_file(configuration_path), saved);
    EXPECT_TRUE(requests_of("get").empty());
    EXPECT_TRUE(fakes.made.empty());
}

TEST_F(TesiraXml, ALoadWhileBlocksAreBoundKeepsTheBindingOutOfTheProjectLoaded) {
    // The blocks are bound against the project open when the import began:
    // one of them names its frame 1. Part-way, a load replaces that project
    // with one whose frame 1 is another frame (the working copy, whose ids
    // leave the import's new rows room): none of the import may reach it.
    const int c1 = add_channel({{"name", "L"}});
    add_frame({{"name", "A7"}, {"frame_type", "mirel"}, {"channels", std::to_string(c1).c_str()}});
    const std::string loaded =
        declaration +
        "<configuration><settings><setting><id>1</id></setting></settings><frames>"
        "<frame><id>1</id><name>Stage</name><frame_type>mirel</frame_type><channels>1</channels>"
        "</frame><frame><id>500000</id><name>Far</name></frame></frames><channels><channel>"
        "<id>1</id><name>Stage L</name></channel><channel><id>900000</id><name>Far L</name>"
        "</channel></channels></configuration>";
    const std::string design = numbered_design(100000, "Amp ");
    tovo_test::log_capture log;

    // The file that the load will read, written before the import begins.
    tovo_test::write_text_file(configuration_path, loaded);

    const std::uint32_t first_new = frames.next_id;
    std::atomic<bool> importing{true};
    std::thread loader([&] {
        while (importing && frames.next_id < first_new + 1000)
            std::this_thread::yield();
        // Reloads the project from configuration_path while the import is still binding.
        service.load_data_model_locked(false);
    });
    EXPECT_EQ(import_text(design), "fail");
    importing = false;
    loader.join();

    EXPECT_TRUE(log.contains(
        "Tesira binding: nothing is bound: a load replaced the project while the blocks were "
        "bound"));
    // Only the loaded project's two frames remain, and frame 1, Stage, is unbound.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.get(1).get_string("name"), "Stage");
    EXPECT_FALSE(frames.get(1).has("device_id"));
    EXPECT_EQ(channels.size(), 2u);
    EXPECT_TRUE(requests_of("get").empty());
}

// A Tesira device that answers a name and only the first two channel names.
class answering_tesira : public tovo_test::fake_device {
public:
    // Answers with the name and status 0.
    std::uint32_t get_name(std::string &name) override {
        name = "Foyer";
        return 0;
    }
    // Fills in two names and returns status_no_reply; the association takes those two and makes up
    // the rest.
    std::uint32_t get_channel_names(std::vector<std::string> &names) override {
        names.push_back("Left");
        names.push_back("Right");
        return orv::amp::status_no_reply;
    }
};

TEST_F(TesiraXml, ServerAssociationUsesTheServersNamesAndPadsMissingChannels) {
    orv::device_makers makers = fakes.makers();
    std::vector<std::string> asked;
    // Records the address and tag of each device the association asks for, and answers with the
    // device above.
    makers.make_tesira = [&](const std::string &address, const std::string &tag,
                             const orv::tesira_login_hooks &) {
        asked.push_back(address + " " + tag);
        return std::make_shared<answering_tesira>();
    };
    orv::set_device_makers(makers);

    orv::model request;
    request.set("server_address", "198.51.100.10");
    request.set("instance_tag", "Amp1");
    orv::handle_assoc_tesira(request, service);
    EXPECT_EQ(request.get_string("status"), "done");
    EXPECT_FALSE(asked.empty());
    const orv::model frame = frames.find("name", "Foyer");
    // Left and Right come from the server; 3 and 4 are filled in by position.
    EXPECT_EQ(frame.get_string("channel_names"), "Left Right 3 4");
    std::vector<std::string> names;
    for (const orv::model &channel : channels.find_all("frame_id", std::to_string(frame.id)))
        names.push_back(channel.get_string("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Left", "Right", "3", "4"}));
    EXPECT_EQ(requests_of("get").size(), 1u);
}

TEST_F(TesiraXml, ServerThatDoesNotAnswerGivesTheTagAsName) {
    // The standard fake answers no name.
    orv::model request;
    request.set("server_address", "198.51.100.10");
    request.set("instance_tag", "Amp7");
    orv::handle_assoc_tesira(request, service);
    EXPECT_EQ(request.get_string("status"), "done");
    // With no name answered, the frame is named after the tag.
    const orv::model frame = frames.find("name", "Amp7");
    EXPECT_EQ(frame.get_string("channel_names"), "1 2 3 4");
    EXPECT_EQ(frame.get_string("frame_type"), "tesira");
}

TEST_F(TesiraXml, ServerAssociationRefusesTextsThatWouldChangeACommand) {
    // A tag with a quote or a line break, an empty tag, a host name, and an address with more text
    // after it are each refused.
    const std::pair<const char *, const char *> refused[] = {
        {"198.51.100.10", "Amp1\" set x 1"},
        {"198.51.100.10", "Amp1\r\nset x 1"},
        {"198.51.100.10", ""},
        {"tesira.example", "Amp1"},
        {"198.51.100.10; rm", "Amp1"},
    };
    for (const auto &[address, tag] : refused) {
        orv::model request;
        request.set("server_address", address);
        request.set("instance_tag", tag);
        orv::handle_assoc_tesira(request, service);
        EXPECT_EQ(request.get_string("status"), "fail") << address << " " << tag;
    }
    // No device is made and no frame is added for any of them.
    EXPECT_TRUE(fakes.made.empty());
    EXPECT_EQ(frames.size(), 0u);
}

} // namespace
