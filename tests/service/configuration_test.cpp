// The configuration file: its exact form, loading (template on first start,
// broken files moved aside), imports and project saves.
#include "backend/service/configuration_handlers.h"
#include "backend/service/project_files.h"
#include "backend/service/settings.h"
#include "tests/service/service_fixture.h"

#include "common/files.h"
#include "tests/model/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using tovo_test::files_in;
using tovo_test::read_text_file;
using tovo_test::service_fixture;
using tovo_test::write_text_file;

// The XML declaration that every saved configuration begins with; an empty model saves it and
// nothing else.
constexpr const char *declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Fixture for the configuration tests, run against the fixture's service, its folder and the
// configuration, template and documents paths it provides. Each helper below wraps a step the
// tests repeat.
class Configuration : public service_fixture {
protected:
    // Returns the service's table of that name by reference, so inserts and upserts made through
    // it change the live model that the service saves and loads.
    orv::generic_model &table(const char *name) { return service.get_generic_model(name); }

    // Writes the text as the working copy and loads it with the flag false, which is how every
    // test that supplies its own file loads it. The first-start tests pass true instead.
    void load_file(const std::string &text) {
        write_text_file(configuration_path, text);
        service.load_data_model_locked(false);
    }

    // Lists the copies a load moved or copied aside. rfind from position 0 matches only names that
    // begin with the prefix, not names that merely contain it.
    std::vector<std::string> broken_files() {
        std::vector<std::string> names;
        for (const auto &name : files_in(folder))
            if (name.rfind("configuration_tovo.xml.broken-", 0) == 0)
                names.push_back(name);
        return names;
    }

    // Builds an export_config request with id 1 for the project "Stage left". The filename is set
    // only when it is non-empty, so a plain save carries none and must use the name stored in the
    // settings. overwrite is sent as the text "false" or "true".
    orv::model export_request(const std::string &mode, const std::string &filename,
                              const std::string &overwrite = "false") {
        orv::model request(1);
        request.set("method", "export_config");
        request.set("mode", mode);
        if (!filename.empty())
            request.set("filename", filename);
        request.set("project", "Stage left");
        request.set("overwrite", overwrite);
        return request;
    }
};

// Fixes the saved text byte for byte. A row element is the table name without its last letter
// (frames gives frame, project_dirty gives project_dirt). "<" is escaped as "&lt;" and an empty
// value becomes a self-closing element. The scheduled request with method "x" leaves no trace in
// the file.
TEST_F(Configuration, SavedFileHasTheExactForm) {
    orv::model frame3(3);
    frame3.set("name", "a<b");
    table("frames").insert(frame3);
    orv::model frame7(7);
    frame7.set("name", "");
    table("frames").insert(frame7);
    orv::model dirty(1);
    dirty.set("project_dirty", "0");
    table("project_dirty").insert(dirty);
    orv::model request;
    request.set("method", "x");
    service.schedule_request(request);

    ASSERT_TRUE(service.save_data_model_locked());
    EXPECT_EQ(read_text_file(configuration_path),
              std::string(declaration) +
                  "<configuration><frames>"
                  "<frame><id>3</id><name>a&lt;b</name></frame>"
                  "<frame><id>7</id><name/></frame></frames>"
                  "<project_dirty><project_dirt><id>1</id><project_dirty>0</project_dirty>"
                  "</project_dirt></project_dirty></configuration>");
}

// A file holding only the declaration counts as a good, empty configuration, so loading it back
// moves nothing aside.
TEST_F(Configuration, EmptyModelSavesTheDeclarationAlone) {
    ASSERT_TRUE(service.save_data_model_locked());
    EXPECT_EQ(read_text_file(configuration_path), std::string(declaration));
    service.load_data_model_locked(false);
    EXPECT_TRUE(broken_files().empty());
}

// With the flag true, the working copy becomes an exact copy of the template and settings row 1
// exists. project_up_to_date is the only message sent.
TEST_F(Configuration, FirstStartCopiesTheTemplate) {
    service.load_data_model_locked(true);
    EXPECT_EQ(read_text_file(configuration_path), read_text_file(template_path));
    EXPECT_TRUE(table("settings").contains(1));
    EXPECT_EQ(take_messages(), std::vector<std::string>{"project_up_to_date"});
}

// One file exercises several load rules at once: a frame without an id ends the frames table,
// blanks in a name are trimmed and collapsed, a stored channel value is rewritten, and a set
// project_dirty row is announced.
TEST_F(Configuration, LoadReadsRowsAndAppliesTheRules) {
    load_file(std::string(declaration) +
              "<configuration><settings><setting><id>1</id></setting></settings>"
              "<frames><frame><id>12</id><name>  two   blanks </name></frame>"
              "<frame><id>4</id></frame><frame><name>no id</name></frame><frame><id>5</id></frame>"
              "</frames><channels><channel><id>2</id><frame_type>mirel</frame_type>"
              "<gain>20</gain><sensitivity>100</sensitivity></channel></channels>"
              "<project_dirty><project_dirt><id>1</id><project_dirty>1</project_dirty>"
              "</project_dirt></project_dirty></configuration>");
    EXPECT_EQ(table("frames").size(), 2u); // reading stopped at the row without id
    // "  two   blanks " loses its leading and trailing blanks, and its inner run of three blanks
    // becomes one.
    EXPECT_EQ(table("frames").get(12).get_string("name"), "two blanks");
    // The channel with frame_type mirel and gain 20 was stored with sensitivity 100 and reads back
    // as 168, so the load rewrites this value rather than copying it.
    EXPECT_EQ(table("channels").get(2).get_string("sensitivity"), "168");
    // A project_dirty value of 1 in the file is announced as project_dirty, yet the load leaves
    // dirty_flag unset.
    EXPECT_EQ(take_messages(), std::vector<std::string>{"project_dirty"});
    EXPECT_FALSE(service.dirty_flag);

    // A new row gets the id after the highest one loaded: 12 was loaded, so the new row gets 13.
    orv::model fresh;
    table("frames").insert(fresh);
    EXPECT_EQ(fresh.id, 13);

    // A file without frames empties the table.
    load_file(std::string(declaration) +
              "<configuration><settings><setting><id>1</id></setting></settings></configuration>");
    // Loading replaces each table whole, so the frames loaded before are gone when the new file
    // has no frames table.
    EXPECT_EQ(table("frames").size(), 0u);
}

// The load must treat each text below as broken: it keeps a copy aside, puts the template in the
// working copy's place and loads that.
TEST_F(Configuration, BrokenFileIsMovedAsideAndTheTemplateLoaded) {
    const std::string project = std::string(declaration) +
                                "<configuration><settings><setting><id>1</id></setting>"
                                "</settings><frames><frame><id>2</id></frame></frames>"
                                "</configuration>";
    // In order, the cases are: unclosed XML, a non-numeric id, one id on two rows, an id of
    // 4294967295, a valid project behind NUL bytes, NUL bytes alone, a document whose root is
    // project, and a valid project followed by a second root.
    const std::string broken_texts[] = {
        "<configuration><frames><frame><id>1</id>", // does not parse
        "<configuration><frames><frame><id>x1</id></frame></frames></configuration>",
        "<configuration><frames><frame><id>1</id></frame><frame><id>1</id></frame>"
        "</frames></configuration>", // one id twice
        "<configuration><frames><frame><id>4294967295</id></frame></frames></configuration>",
        // The parser would stop at the first NUL and see an empty project.
        std::string(64, '\0') + project,
        std::string(4096, '\0'),
        std::string(declaration) + "<project><frames><frame><id>2</id></frame></frames></project>",
        project + "<configuration/>",
    };
    int moved = 0;
    for (const auto &text : broken_texts) {
        SCOPED_TRACE(text);
        // Row 9 goes into frames before each load, so an empty frames table afterwards proves the
        // load replaced the table instead of leaving it as it was.
        orv::model keep(9);
        table("frames").upsert(keep);
        load_file(text);
        const auto aside = broken_files();
        // The count rises by one each round, so every broken load adds its own copy and none
        // overwrites an earlier one. The last name listed must hold the exact bytes just loaded.
        ASSERT_EQ(aside.size(), static_cast<std::size_t>(++moved));
        EXPECT_EQ(read_text_file(folder + "/" + aside.back()), text);
        EXPECT_EQ(read_text_file(configuration_path), read_text_file(template_path));
        EXPECT_EQ(table("frames").size(), 0u);
        EXPECT_TRUE(table("settings").contains(1));
    }
}

// Row 3 of 50 has no id, so only rows 1 and 2 load. The whole file is copied aside, so the 48 rows
// that did not load survive there.
TEST_F(Configuration, FileThatLoadsOnlyInPartIsCopiedAsideFirst) {
    std::string text = std::string(declaration) + "<configuration><frames>";
    for (int id = 1; id <= 50; ++id)
        text += id == 3 ? "<frame><name>no id</name></frame>"
                        : "<frame><id>" + std::to_string(id) + "</id></frame>";
    text += "</frames></configuration>";
    load_file(text);
    EXPECT_EQ(table("frames").size(), 2u); // as the rule says: a row without id ends its table
    const auto aside = broken_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text_file(folder + "/" + aside[0]), text);

    // Saving now writes only the two loaded rows to the working copy, and the copy aside must not
    // change with it.
    ASSERT_TRUE(service.save_data_model_locked());
    EXPECT_EQ(read_text_file(folder + "/" + aside[0]), text); // the 48 other rows are kept

    // A file that loads whole leaves no copy.
    load_file(read_text_file(configuration_path));
    EXPECT_EQ(broken_files().size(), 1u);
}

// import_configuration must check the whole text before changing anything. Each refused text
// leaves the working copy byte for byte as it was, and frame 3 stays in place.
TEST_F(Configuration, ImportChecksTheTextBeforeReplacingAnything) {
    load_file(std::string(declaration) +
              "<configuration><settings><setting><id>1</id></setting></settings>"
              "<frames><frame><id>3</id></frame></frames></configuration>");
    const std::string before = read_text_file(configuration_path);
    // Refused in order: a settings element before the root, text that is not XML, a settings
    // element that is never closed, and a negative id.
    const std::string refused[] = {
        "<settings/><configuration></configuration>",
        "not xml at all",
        "<configuration><settings><frames><frame><id>1</id></frame></frames></configuration>",
        "<configuration><settings/><frames><frame><id>-2</id></frame></frames></configuration>",
    };
    for (const auto &text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(orv::import_configuration(text, service), orv::import_result::refused);
        EXPECT_EQ(read_text_file(configuration_path), before);
        EXPECT_TRUE(table("frames").contains(3));
    }
}

TEST_F(Configuration, ImportInstallsTheTextKeepsTheInterfaceAndResetsSyncMarks) {
    interfaces = {{"tovo0", "198.51.100.1"}, {"tovo1", "198.51.100.10"}};
    service.load_data_model_locked(true);
    // Selects the second interface before the import, whose text names the first one.
    orv::update_network_interface_settings(service, "198.51.100.10");
    orv::model pending;
    pending.set("method", "frobnicate");
    service.schedule_request(pending);

    const std::string text =
        std::string(declaration) +
        "<configuration><settings><setting><id>1</id><selected_interface>"
        "198.51.100.1</selected_interface></setting></settings><frames>"
        "<frame><id>5</id><synced>true</synced></frame></frames></configuration>";
    ASSERT_EQ(orv::import_configuration(text, service), orv::import_result::imported);
    EXPECT_EQ(read_text_file(configuration_path), text);
    // The working copy holds the imported text exactly, with synced true, but the table resets
    // that frame's synced to false.
    EXPECT_EQ(table("frames").get(5).get_string("synced"), "false");
    // The interface chosen here wins over the one named in the imported text.
    EXPECT_EQ(orv::get_settings(service).get_string("selected_interface"), "198.51.100.10");
    EXPECT_TRUE(table("requests").contains(pending.id)); // work in flight keeps its row

    // The text "empty configuration" is accepted as an import. It installs the template, which
    // leaves frames empty.
    ASSERT_EQ(orv::import_configuration("empty configuration", service),
              orv::import_result::imported);
    EXPECT_EQ(read_text_file(configuration_path), read_text_file(template_path));
    EXPECT_EQ(table("frames").size(), 0u);
}

// Both outcomes end with sigwaitdone. A request without data fails and sends exactly that one
// message; a request with data "empty configuration" is done and sends it last.
TEST_F(Configuration, ImportHandlerReportsAndAlwaysSendsSigwaitdone) {
    service.load_data_model_locked(true);
    // Clears the first-start message so only the handler's messages are compared.
    take_messages();
    orv::model request;
    request.set("method", "import_config");
    service.schedule_request(request);

    // Each call works on a copy of the scheduled request, which keeps that row's id.
    orv::model without_data = request;
    orv::handle_import_config(without_data, service);
    EXPECT_EQ(without_data.get_string("status"), "fail");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"sigwaitdone"});

    orv::model empty = request;
    empty.set("data", "empty configuration");
    orv::handle_import_config(empty, service);
    EXPECT_EQ(empty.get_string("status"), "done");
    EXPECT_TRUE(table("requests").contains(request.id));
    EXPECT_EQ(take_messages().back(), "sigwaitdone");
}

// The steps run in order, and each depends on what the one before left behind. The first save
// fails with code 1 because no name is stored yet. save_as then stores p.xml. A second save_as
// without overwrite answers code 2 yet reports done. The later save then uses the stored name.
TEST_F(Configuration, ProjectSaveAndSaveAs) {
    service.load_data_model_locked(true);
    const std::string project_file = documents_folder + "/Tovo/p.xml";
    struct step {
        const char *name;
        orv::model request;
        int code;
        const char *status;
    };
    std::vector<step> steps = {
        {"save before any save-as", export_request("save", ""), 1, "fail"},
        {"save-as a new file", export_request("save_as", "p.xml"), 0, "done"},
        {"save-as onto it", export_request("save_as", "p.xml"), 2, "done"},
        {"save-as onto it, overwriting", export_request("save_as", "p.xml", "true"), 0, "done"},
        {"save under the stored name", export_request("save", ""), 0, "done"},
        {"name with a slash", export_request("save_as", "a/b"), 1, "fail"},
        {"parent folder", export_request("save_as", ".."), 1, "fail"},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.name);
        orv::handle_export_config(s.request, service);
        // export_result carries the numeric code as text. Code 0 comes with output_path set to
        // Tovo/p.xml under the documents folder and a project file equal to the working copy.
        EXPECT_EQ(s.request.get_string("export_result"), std::to_string(s.code));
        EXPECT_EQ(s.request.get_string("status"), s.status);
        if (s.code == 0) {
            EXPECT_EQ(s.request.get_string("output_path"), project_file);
            EXPECT_EQ(read_text_file(project_file), read_text_file(configuration_path));
        }
    }
    // Afterwards the settings hold the name and the project title, the project file itself carries
    // the filename element, and the project is no longer marked changed.
    const orv::model settings = orv::get_settings(service);
    EXPECT_EQ(settings.get_string("filename"), "p.xml");
    EXPECT_EQ(settings.get_string("project"), "Stage left");
    EXPECT_NE(read_text_file(project_file).find("<filename>p.xml</filename>"), std::string::npos);
    EXPECT_FALSE(service.is_project_dirty());
}

// A plain file in place of the documents folder makes save_as fail with code 3. The filename it
// would have stored is not left in the settings, and the project stays changed.
TEST_F(Configuration, SaveAsThatCannotWriteRestoresSettingsAndDirtyState) {
    service.load_data_model_locked(true);
    service.set_project_dirty(true);
    // The documents folder cannot be made: a file stands in its way.
    write_text_file(documents_folder, "not a folder");
    orv::model request = export_request("save_as", "p.xml");
    orv::handle_export_config(request, service);
    EXPECT_EQ(request.get_string("export_result"), "3");
    EXPECT_EQ(request.get_string("status"), "fail");
    EXPECT_FALSE(orv::get_settings(service).has("filename"));
    EXPECT_TRUE(service.is_project_dirty());
}

TEST_F(Configuration, SaveAsThroughASwitchedFolderLinkNeverReplacesAProjectUnasked) {
    // The documents folder is a link switched between an empty folder and
    // one holding a project of that name: a save-as without `overwrite`
    // that found no file must not write over the one it did not see, and no
    // temporary file may stay behind in either.
    service.load_data_model_locked(true);
    const std::string empty = documents_folder + "/empty", holding = documents_folder + "/holding";
    const std::string link = documents_folder + "/Tovo", next = documents_folder + "/next";
    for (const std::string &made : {empty, holding, documents_folder})
        std::filesystem::create_directories(made);
    write_text_file(holding + "/p.xml", "another project");
    // The link starts at the empty folder, so the first save_as finds no file.
    ASSERT_EQ(::symlink(empty.c_str(), link.c_str()), 0);
    std::atomic<bool> saving{true};
    // Each round makes a fresh link at next and renames it over the link, replacing it in one
    // step, so the link always exists and points at one folder or the other.
    std::thread switcher([&] {
        for (bool to_holding = true; saving; to_holding = !to_holding) {
            ::symlink((to_holding ? holding : empty).c_str(), next.c_str());
            ::rename(next.c_str(), link.c_str());
        }
    });
    int saved = 0;
    for (int i = 0; i < 2000; ++i) {
        // Removes what a previous round saved, so every save_as without overwrite starts with no
        // p.xml in the empty folder.
        std::filesystem::remove(empty + "/p.xml");
        orv::model request = export_request("save_as", "p.xml");
        orv::handle_export_config(request, service);
        // Only code 0 is counted; rounds with any other code are allowed.
        saved += request.get_string("export_result") == "0";
    }
    saving = false;
    switcher.join();
    // At least one save must have gone through, the holding folder's file must still read "another
    // project", and no name containing ".tmp-" may remain in either folder.
    EXPECT_GT(saved, 0);
    EXPECT_EQ(read_text_file(holding + "/p.xml"), "another project");
    for (const std::string &target : {empty, holding})
        for (const std::string &name : files_in(target))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << target << "/" << name;
}

// A save to show.xml must remove files named show.xml.tmp- plus six characters, as a save killed
// midway leaves them, and touch nothing else.
TEST_F(Configuration, ProjectSaveRemovesWhatAKilledSaveOfTheSameNameLeft) {
    service.load_data_model_locked(true);
    orv::model save_as = export_request("save_as", "show.xml");
    orv::handle_export_config(save_as, service);
    ASSERT_EQ(save_as.get_string("export_result"), "0");
    // As a save killed midway leaves its temporary files: private, half
    // written, named after the project file.
    const std::string tovo = documents_folder + "/Tovo";
    for (const char *name : {"show.xml.tmp-Ab12Cd", "show.xml.tmp-x9Y8z7"}) {
        // Half-written XML and mode 0600 give these leftovers the form of a killed save's files.
        write_text_file(tovo + "/" + name, std::string(declaration) + "<configuration><sett");
        ::chmod((tovo + "/" + name).c_str(), 0600);
    }
    // Another program's files, another project's, and a name that only
    // looks alike.
    const std::vector<std::string> kept = {"other.xml.tmp-Ab12Cd", "show.xml",
                                           "show.xml.tmp-Ab12Cd.bak", "show.xml.tmp-notes.txt"};
    // show.xml is not written here; the save itself produces it.
    for (const std::string &name : kept)
        if (name != "show.xml")
            write_text_file(tovo + "/" + name, "kept");

    orv::model save = export_request("save", "");
    orv::handle_export_config(save, service);
    EXPECT_EQ(save.get_string("export_result"), "0");
    // The folder listing must equal the kept names exactly, in that order: both leftovers gone, no
    // new temporary file, nothing else removed.
    EXPECT_EQ(files_in(tovo), kept);
    for (const std::string &name : kept) {
        if (name != "show.xml") {
            EXPECT_EQ(read_text_file(tovo + "/" + name), "kept") << name;
        }
    }
}

TEST_F(Configuration, ProjectSaveThatFailsKeepsTheProjectChangedAndSaysSo) {
    // Either the working copy cannot be saved, or the project file cannot be
    // written (a file stands where the documents folder should be).
    struct failure {
        const char *name;
        std::function<void()> make;
    };
    // The "working copy" failure points the working copy into a folder that does not exist. The
    // "project file" failure puts a plain file where the documents folder should be.
    const std::vector<failure> failures = {
        {"working copy",
         [&] { service.set_configuration_path(folder + "/gone/configuration_tovo.xml"); }},
        {"project file", [&] { write_text_file(documents_folder, "not a folder"); }},
    };
    for (const failure &f : failures) {
        for (const char *mode : {"save", "save_as"}) {
            SCOPED_TRACE(std::string(f.name) + ", " + mode);
            tovo_test::log_capture log;
            // Resets the state for this round: working copy path, no documents folder, stored name
            // p.xml and a changed project. Only then is the failure made and old messages dropped.
            service.set_configuration_path(configuration_path);
            std::filesystem::remove_all(documents_folder);
            orv::model named = orv::get_settings(service);
            named.set("filename", "p.xml");
            table("settings").upsert(named);
            service.set_project_dirty(true);
            f.make();
            take_messages();

            orv::model request = export_request(mode, "p.xml", "true");
            orv::handle_export_config(request, service);
            // Each failure, in each mode, gives code 3 and fail. The project stays changed,
            // save_failed is sent but project_up_to_date is not, and the log must say the project
            // stays marked as changed.
            EXPECT_EQ(request.get_string("export_result"), "3");
            EXPECT_EQ(request.get_string("status"), "fail");
            EXPECT_TRUE(service.is_project_dirty());
            // The working copy is saved again with the changed mark the
            // project has kept.
            EXPECT_TRUE(service.dirty_flag);
            const std::vector<std::string> messages = take_messages();
            EXPECT_THAT(messages, testing::Contains("save_failed"));
            EXPECT_THAT(messages, testing::Not(testing::Contains("project_up_to_date")));
            EXPECT_TRUE(log.contains("stays marked as changed")) << log.text();
        }
    }
}

TEST_F(Configuration, AnEditWhileTheProjectIsSavedKeepsTheProjectChanged) {
    // The pages' table routes change rows without model_mutex. An edit that
    // lands after the save has read its table is not in the project file:
    // the project must stay changed, or the front end closes without asking.
    // The edits land at spread moments of the save, many of them in the
    // write of the file that follows the read.
    service.load_data_model_locked(true);
    orv::generic_model &frames = table("frames");
    orv::generic_model &channels = table("channels");
    orv::model frame(1);
    frame.set("name", "amplifier");
    frames.insert(frame);
    // Three thousand channel rows give the save a table to read and a file to write that take
    // measurable time.
    for (int id = 1; id <= 3000; ++id) {
        orv::model channel(id);
        channel.set("frame_id", "1");
        channel.set("name", "channel " + std::to_string(id));
        channels.insert(channel);
    }
    // Stores p.xml as the project name so a plain save has a file to write.
    orv::model named = orv::get_settings(service);
    named.set("filename", "p.xml");
    table("settings").upsert(named);
    const std::string project_file = documents_folder + "/Tovo/p.xml";

    struct edit {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    const std::vector<edit> edits = {
        {"a changed row",
         [&](const std::string &text) {
             orv::model change(1);
             change.set("id", "1");
             change.set("name", text);
             // A changed row goes through apply_transaction, while a new row is inserted and then
             // marked with mark_project_dirty.
             service.apply_transaction(orv::table_update(frames, change), false);
         }},
        {"a new row",
         [&](const std::string &text) {
             orv::model added;
             added.set("name", text);
             frames.insert(added);
             service.mark_project_dirty(frames);
         }},
    };
    using clock = std::chrono::steady_clock;
    for (const char *mode : {"save", "save_as"}) {
        // How long a save takes here, so that the edits fall across it.
        orv::model first = export_request(mode, "p.xml", "true");
        const clock::time_point measured = clock::now();
        orv::handle_export_config(first, service);
        ASSERT_EQ(first.get_string("status"), "done");
        const clock::duration save_time = clock::now() - measured;
        for (const edit &e : edits) {
            int missed = 0;
            // Makes up to 300 attempts per edit kind, stopping early once 8 edits have missed the
            // file.
            for (int attempt = 0; attempt < 300 && missed < 8; ++attempt) {
                SCOPED_TRACE(std::string(mode) + ", " + e.name + ", attempt " +
                             std::to_string(attempt));
                const std::string text = std::string(mode) + " edit " + std::to_string(attempt);
                take_messages();
                std::atomic<clock::rep> started{0};
                std::thread saver([&] {
                    orv::model request = export_request(mode, "p.xml", "true");
                    // The saver publishes its start as a tick count; the main thread spins until
                    // that is nonzero, then waits for the edit moment.
                    started = clock::now().time_since_epoch().count();
                    orv::handle_export_config(request, service);
                    EXPECT_EQ(request.get_string("status"), "done");
                });
                while (started.load() == 0)
                    std::this_thread::yield();
                // The edit lands save_time * (attempt % 16) / 12 after the start. Attempt 0 lands
                // at the start, attempt 6 at half the measured time, and attempt 15 at one and a
                // quarter times it.
                const clock::time_point edit_at =
                    clock::time_point(clock::duration(started.load())) +
                    save_time * (attempt % 16) / 12;
                while (clock::now() < edit_at)
                    std::this_thread::yield();
                e.make(text);
                saver.join();

                // An edit that the project file holds was read in time and is skipped; only edits
                // missing from the file are checked.
                if (read_text_file(project_file).find(text) != std::string::npos)
                    continue;
                ++missed;
                // A missed edit must leave the project changed and dirty_flag set. Of the
                // project_dirty and project_up_to_date messages, project_dirty must come last.
                EXPECT_TRUE(service.is_project_dirty());
                EXPECT_TRUE(service.dirty_flag);
                std::vector<std::string> marks;
                for (const std::string &message : take_messages())
                    if (message == "project_dirty" || message == "project_up_to_date")
                        marks.push_back(message);
                ASSERT_FALSE(marks.empty());
                EXPECT_EQ(marks.back(), "project_dirty");
            }
            // The edits did fall after the save's read of the tables.
            EXPECT_GT(missed, 0) << mode << ", " << e.name;
        }
    }
}

TEST_F(Configuration, ProjectSaveNeverWritesIntoTheBackendsFolders) {
    // ~/Documents/Tovo is the backend's own folder (the program unpacked
    // there), a link to it, or a link to its data folder: whatever the name,
    // a save is refused and nothing there changes.
    const std::string documents = documents_folder + "/Tovo";
    const std::string unpacked_configuration = documents + "/configuration_tovo.xml";
    const std::string data_folder = folder + "/data/Tovo";
    // Creates the data folder so the link to it has a target.
    std::filesystem::create_directories(data_folder);
    struct place {
        const char *name;
        std::string backend_folder;
        std::function<void()> make;
    };
    // In the three places, documents/Tovo links to the backend folder, is itself the backend
    // folder with the working copy and template inside, or links to a data folder.
    const std::vector<place> places = {
        {"a link to the backend folder", folder,
         [&] { ASSERT_EQ(::symlink(folder.c_str(), documents.c_str()), 0); }},
        {"the backend folder", documents,
         [&] {
             std::filesystem::create_directories(documents);
             std::filesystem::copy_file(template_path,
                                        documents + "/template_configuration_tovo.xml");
             // Here the service's own paths move into documents/Tovo, so the working copy lives
             // where a project file would be written.
             service.set_configuration_path(unpacked_configuration);
             service.set_template_path(documents + "/template_configuration_tovo.xml");
         }},
        {"a link to the data folder", data_folder,
         [&] { ASSERT_EQ(::symlink(data_folder.c_str(), documents.c_str()), 0); }},
    };
    for (const place &p : places) {
        std::filesystem::create_directories(documents_folder);
        p.make();
        service.load_data_model_locked(true);
        // The backend's files are written after the first-start load has read the template, and
        // each holds a known text to compare against later.
        for (const char *name : {"main", "template_configuration_tovo.xml", "main.pid"})
            write_text_file(p.backend_folder + "/" + name, std::string("the backend's ") + name);
        for (const char *mode : {"save_as", "save"}) {
            for (const char *name : {"main", "template_configuration_tovo.xml", "main.pid"}) {
                SCOPED_TRACE(std::string(p.name) + ", " + mode + " " + name);
                orv::model named = orv::get_settings(service);
                named.set("filename", name);
                table("settings").upsert(named);
                service.set_project_dirty(true);
                // The snapshot is taken after the name is stored and the project is marked
                // changed, so the refused save must leave exactly this state.
                const orv::model settings = orv::get_settings(service);
                const std::string saved = read_text_file(service.configuration_path());
                take_messages();

                orv::model request = export_request(mode, name, "true");
                orv::handle_export_config(request, service);
                EXPECT_EQ(request.get_string("status"), "fail");
                // Every name in every place is refused with code 4. The target file keeps its
                // text, the working copy and settings are unchanged, the project stays changed,
                // and no temporary file is left.
                EXPECT_EQ(request.get_string("export_result"), "4");
                EXPECT_EQ(read_text_file(p.backend_folder + "/" + name),
                          std::string("the backend's ") + name);
                EXPECT_EQ(read_text_file(service.configuration_path()), saved);
                EXPECT_EQ(orv::get_settings(service).attributes(), settings.attributes());
                EXPECT_TRUE(service.is_project_dirty());
                for (const std::string &file : files_in(p.backend_folder))
                    EXPECT_EQ(file.find(".tmp-"), std::string::npos) << file;
            }
        }
        // Removes the place and restores the fixture's paths so the next place starts from the
        // same state.
        std::filesystem::remove_all(documents_folder);
        service.set_configuration_path(configuration_path);
        service.set_template_path(template_path);
    }
}

TEST_F(Configuration, WorkingCopyLoadPicksTheInterface) {
    interfaces = {{"tovo0", "198.51.100.1"}, {"tovo1", "198.51.100.10"}};
    orv::model request;
    request.set("method", "load_working_copy");
    orv::handle_load_working_copy(request, service);
    EXPECT_EQ(request.get_string("status"), "done");
    const orv::model settings = orv::get_settings(service);
    EXPECT_EQ(settings.get_string("selected_interface"), "198.51.100.10");
    EXPECT_EQ(settings.get_string("network_interface"), "198.51.100.1 198.51.100.10");
    EXPECT_EQ(settings.get_string("network_interface_names"), "\"tovo0\" \"tovo1\"");
    EXPECT_EQ(take_messages(),
              (std::vector<std::string>{"project_up_to_date", "working_copy_loaded"}));
}

} // namespace
