// Scheduling requests and writing rows back: dirty marking, the messages the
// pages get, requeue, erasing finished requests and the autosave.
#include "tests/service/service_fixture.h"

#include "backend/service/project_files.h"
#include "common/files.h"
#include "tests/model/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace {

using tovo_test::service_fixture;

// The helpers give short access to the tables the tests touch, and build request rows as they come
// back from processing.
class Transactor : public service_fixture {
protected:
    orv::generic_model &requests() { return service.get_generic_model("requests"); }
    orv::generic_model &frames() { return service.get_generic_model("frames"); }

    // A request row as the processing thread hands it back.
    orv::model request_row(const std::string &status) {
        // request_row schedules a real request and pops its queued copy, which leaves the queue
        // empty. It then sets the status the way a processing thread would.
        orv::model row;
        row.set("method", "frobnicate");
        service.schedule_request(row);
        orv::model queued;
        EXPECT_TRUE(service.request_queue.pop(queued));
        queued.set("status", status);
        return queued;
    }

    // Reads row 1 of the project_dirty table, which holds "1" or "0" in the tests below.
    std::string dirty_row() {
        return service.get_generic_model("project_dirty").get(1).get_string("project_dirty");
    }
};

// schedule_request fills the caller's own model: an id above zero, status "wait" when none is
// given, and type "request". A status already set, such as "start", is kept.
TEST_F(Transactor, ScheduleRequestFillsInTypeAndStatusAndQueuesACopy) {
    orv::model plain;
    plain.set("method", "frobnicate");
    service.schedule_request(plain);
    EXPECT_GT(plain.id, 0);
    EXPECT_EQ(plain.get_string("status"), "wait");
    EXPECT_EQ(plain.get_string("__type__"), "request");
    orv::model queued;
    ASSERT_TRUE(service.request_queue.pop(queued));
    EXPECT_EQ(queued.id, plain.id);
    EXPECT_EQ(requests().get(plain.id).get_string("status"), "wait");

    orv::model sync;
    sync.set("method", "sync");
    sync.set("status", "start");
    service.schedule_request(sync);
    EXPECT_EQ(requests().get(sync.id).get_string("status"), "start");

    // A row handed over is queued as it was stored.
    orv::model handed;
    handed.set("method", "frobnicate");
    // The rvalue overload returns the new id. Ids rise with each call, so it is greater than the
    // sync's.
    const int id = service.schedule_request(std::move(handed));
    EXPECT_GT(id, sync.id);
    const orv::model stored = requests().get(id);
    EXPECT_EQ(stored.get_string("id"), std::to_string(id));
    ASSERT_TRUE(service.request_queue.pop(queued)); // the sync
    ASSERT_TRUE(service.request_queue.pop(queued));
    EXPECT_EQ(queued.id, id);
    // The queued copy carries every stored attribute, including the "id" text.
    EXPECT_EQ(queued.attributes(), stored.attributes());
}

// A request without a method throws invalid_argument and leaves neither a row nor a queued entry
// behind.
TEST_F(Transactor, RequestWithoutMethodIsRefused) {
    orv::model row;
    row.set("status", "wait");
    EXPECT_THROW(service.schedule_request(row), std::invalid_argument);
    EXPECT_EQ(requests().size(), 0u);
    EXPECT_EQ(service.request_queue.size(), 0u);
}

// The next id is greater than first's even though the table is empty, so ids do not come from the
// rows present.
TEST_F(Transactor, RequestIdsAreNeverReusedWithinARun) {
    orv::model first = request_row("done");
    service.apply_transaction({requests(), first}, true);
    ASSERT_EQ(requests().size(), 0u); // the table was emptied by the erase
    orv::model second;
    second.set("method", "frobnicate");
    service.schedule_request(second);
    EXPECT_GT(second.id, first.id);
}

// with_transaction sets transaction_id, and requeue sets the requeue flag. kept means the row
// remains in the table, and queued_again means it is pushed back onto the request queue.
struct finished_request_case {
    const char *name;
    const char *status;
    bool with_transaction;
    bool requeue;
    bool kept;
    bool queued_again;
};

// Only "done" with no transaction and no requeue is erased. Every other row stays, and only
// requeued ones go back to the queue.
TEST_F(Transactor, FinishedRequestsAreErasedOrKept) {
    const finished_request_case cases[] = {
        {"done, no transaction", "done", false, false, false, false},
        {"done within a transaction", "done", true, false, true, false},
        {"failed", "fail", false, false, true, false},
        {"done but requeued", "done", false, true, true, true},
        {"still waiting", "wait", false, false, true, false},
        // a sync that waits for its frame requests: back after a pause
        {"waiting and requeued", "wait", true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        orv::model row = request_row(c.status);
        if (c.with_transaction)
            row.set("transaction_id", "t-1");
        if (c.requeue)
            row.set("requeue", "true");
        service.apply_transaction({requests(), row}, true);

        EXPECT_EQ(requests().contains(row.id), c.kept);
        if (c.kept) {
            // The requeue flag is stripped from the stored row, so it cannot requeue the request a
            // second time.
            EXPECT_FALSE(requests().get(row.id).has("requeue"));
        }
        if (c.queued_again) {
            // A requeue may come back after a pause, so the test waits for it before counting.
            EXPECT_TRUE(eventually([&] { return service.request_queue.size() > 0; }));
        }
        ASSERT_EQ(service.request_queue.size(), c.queued_again ? 1u : 0u);
        if (c.queued_again) {
            orv::model again;
            ASSERT_TRUE(service.request_queue.pop(again));
            EXPECT_EQ(again.id, row.id);
            EXPECT_FALSE(again.has("requeue"));
        }
        // Changes to requests never make the project dirty.
        EXPECT_FALSE(service.dirty_flag);
        // take_messages also empties the page's messages for the next case.
        for (const auto &message : take_messages()) {
            EXPECT_NE(message, "project_dirty");
            EXPECT_NE(message, "sigupdate");
        }
    }
}

TEST_F(Transactor, FrameChangeMarksDirtyAndNotifiesInOrder) {
    std::vector<std::string> notified_keys;
    // The notification hook is replaced so the test can see the changed keys and make each message
    // show the stored value.
    orv::service_hooks hooks = service.hooks();
    hooks.build_notification = [&](const std::string &table, const orv::model &stored,
                                   const std::vector<std::string> &changed) {
        notified_keys = changed;
        return "events:" + table + ":" + stored.get_string("flexi_desired_vpl");
    };
    service.set_hooks(hooks);
    service.load_data_model_locked(true); // the autosave clock starts now
    take_messages();
    orv::model frame(7);
    // The frame is inserted directly into the table, not through apply_transaction, so it causes
    // no messages.
    frames().insert(frame);

    orv::model change(7);
    change.set("flexi_desired_vpl", "12");
    // 12 is stored as 17.800000. The messages come in the order project_dirty, the row's event,
    // sigupdate.
    service.apply_transaction({frames(), change}, true);
    // The page hears the value as stored after the minimum drive level rule.
    EXPECT_EQ(take_messages(),
              (std::vector<std::string>{"project_dirty", "events:frames:17.800000", "sigupdate"}));
    EXPECT_EQ(notified_keys, std::vector<std::string>{"flexi_desired_vpl"});
    EXPECT_TRUE(service.dirty_flag);
    EXPECT_EQ(dirty_row(), "1");

    // The project is changed already: the pages hear of every change all the same.
    change.set("name", "amp");
    service.apply_transaction({frames(), change}, false); // a REST write
    EXPECT_EQ(take_messages(),
              (std::vector<std::string>{"project_dirty", "events:frames:17.800000"}));

    orv::model same(7);
    same.set("name", "amp");
    // Values equal to the stored ones count as no change: no message and no event.
    service.apply_transaction({frames(), same}, true); // nothing changes
    EXPECT_TRUE(take_messages().empty());

    // Once saved, the next change makes it changed again.
    service.set_project_up_to_date(service.clear_project_mark_for_save());
    change.set("name", "amp 2");
    service.apply_transaction({frames(), change}, false);
    EXPECT_EQ(take_messages(), (std::vector<std::string>{"project_up_to_date", "project_dirty",
                                                         "events:frames:17.800000"}));
    EXPECT_EQ(dirty_row(), "1");
}

// A monitoring pass over many frames writes thousands of rows; a page hears
// that the project changed once, and is asked to read the tables again once
// while it has not read that request yet.
TEST_F(Transactor, ManyRowWritesSendAPageAFewTexts) {
    // The data model is loaded first, then its messages are drained, so only the 1500 writes below
    // are counted.
    service.load_data_model_locked(true);
    take_messages();
    for (int id = 1; id <= 1500; ++id)
        frames().insert(orv::model(id));
    for (int id = 1; id <= 1500; ++id) {
        orv::model change(id);
        change.set("mon_network_status", "offline");
        service.apply_transaction({frames(), change}, true);
    }
    // 1500 events must not overflow the page's queue. Only the two texts arrive.
    EXPECT_FALSE(page.overflowed());
    EXPECT_EQ(take_messages(), (std::vector<std::string>{"project_dirty", "sigupdate"}));
}

// A ui_states change sets dirty_flag, which feeds the autosave, but the project_dirty row stays
// "0" and pages get only sigupdate.
TEST_F(Transactor, UiStateChangeOnlyArmsTheAutosave) {
    service.load_data_model_locked(true);
    take_messages();
    orv::model state(1);
    service.get_generic_model("ui_states").insert(state);
    orv::model change(1);
    change.set("zoom", "2");
    service.apply_transaction({service.get_generic_model("ui_states"), change}, true);
    EXPECT_TRUE(service.dirty_flag);
    EXPECT_EQ(dirty_row(), "0");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"sigupdate"});
}

// A row without an id gets the next one after the highest present, here 4 giving 5, and announces
// only project_dirty.
TEST_F(Transactor, RowWithoutIdIsInsertedQuietly) {
    orv::model first(4);
    frames().insert(first);
    orv::model sweep; // a new row: no id attribute
    sweep.set("name", "new");
    service.apply_transaction({frames(), sweep}, true);
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(frames().find("name", "new").id, 5);
    EXPECT_EQ(take_messages(), std::vector<std::string>{"project_dirty"});
}

// Id 42 is not in the table: the change is not inserted, and nothing becomes dirty or is sent.
TEST_F(Transactor, WriteBackForAVanishedRowChangesNothing) {
    orv::model change(42);
    change.set("name", "ghost");
    service.apply_transaction({frames(), change}, true);
    EXPECT_EQ(frames().size(), 0u);
    EXPECT_FALSE(service.dirty_flag);
    EXPECT_TRUE(take_messages().empty());
}

// A request whose row went (a page deleted it, or it belonged to a monitoring
// round that has been cleared away) is over: asking to be run again changes
// nothing either.
TEST_F(Transactor, ARequeueForAVanishedRequestChangesNothing) {
    orv::model row = request_row("start"); // requeued at once, without a pause
    row.set("requeue", "true");
    // The row is erased before its write-back arrives.
    requests().erase(row.id);
    service.apply_transaction({requests(), row}, true);
    EXPECT_FALSE(requests().contains(row.id));
    EXPECT_EQ(service.request_queue.size(), 0u);
    EXPECT_TRUE(take_messages().empty());
}

// What a request's operation read or made belongs to the project of the
// moment the request was made. Once a load has replaced the tables, the rows
// of the new project that carry the same ids are not its rows.
TEST_F(Transactor, WriteBacksOfRequestsMadeBeforeALoadChangeNothing) {
    // A one-frame project. Each load case first reloads it from disk, so frame 1 reads "Stage"
    // before the request is made.
    const std::string project = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
                                "<configuration><settings><setting><id>1</id></setting>"
                                "</settings><frames><frame><id>1</id><name>Stage</name>"
                                "</frame></frames></configuration>";
    struct load_case {
        const char *what;
        std::function<void()> load;
    };
    const load_case loads[] = {
        {"the working copy", [&] { service.load_data_model_locked(false); }},
        {"an import",
         [&] {
             EXPECT_EQ(orv::import_configuration(project, service), orv::import_result::imported);
         }},
        {"a sync rollback or cancel",
         [&] {
             {
                 std::lock_guard lock(service.model_mutex);
                 service.clear_models();
                 service.load_data_model(false);
             }
             service.rebuild_devices(false);
         }},
    };
    orv::generic_model &sweeps = service.get_generic_model("impedance_sweeps");
    for (const load_case &c : loads) {
        SCOPED_TRACE(c.what);
        tovo_test::log_capture log;
        tovo_test::write_text_file(configuration_path, project);
        service.load_data_model_locked(false);
        ASSERT_EQ(frames().get(1).get_string("name"), "Stage");
        const orv::model before = request_row("done");
        c.load();
        const orv::model after = request_row("done");
        take_messages();

        orv::model stale(1);
        stale.set("name", "read before the load");
        // The third element is the id of the request the write belongs to. Both a change made
        // before the load and a new row made before it are dropped.
        service.apply_transaction({frames(), stale, before.id}, true);
        orv::model measured; // a new row
        measured.set("channel_id", "11");
        service.apply_transaction({sweeps, measured, before.id}, true);
        EXPECT_EQ(frames().get(1).get_string("name"), "Stage");
        EXPECT_EQ(sweeps.size(), 0u);
        EXPECT_FALSE(service.dirty_flag);
        EXPECT_TRUE(take_messages().empty());
        // One line for the request, however many of its rows are dropped.
        const std::string line = "Write-backs of request " + std::to_string(before.id) +
                                 " dropped: a load replaced the project after the request was "
                                 "made (first: frames row 1)";
        EXPECT_TRUE(log.contains(line)) << log.text();
        // The first and last find positions match only if the line appears exactly once.
        EXPECT_EQ(log.text().find("Write-backs of request"),
                  log.text().rfind("Write-backs of request"));

        // The request's own row is written all the same: its caller waits for it.
        orv::model failed = before;
        failed.set("status", "fail");
        // Rows of the requests table are written even for a request made before the load.
        service.apply_transaction({requests(), failed, before.id}, true);
        EXPECT_EQ(requests().get(before.id).get_string("status"), "fail");

        orv::model fresh(1);
        fresh.set("name", "read after the load");
        // A request made after the load writes normally and announces as usual.
        service.apply_transaction({frames(), fresh, after.id}, true);
        EXPECT_EQ(frames().get(1).get_string("name"), "read after the load");
        EXPECT_EQ(take_messages(), (std::vector<std::string>{"project_dirty", "sigupdate"}));
    }
}

// 12 requests, each dropped twice, give 24 drops. Only 10 lines name a request, plus one "Further"
// line, and the second round adds none. The next load starts a fresh count, so its one request
// makes 11.
TEST_F(Transactor, OutlivedRequestsAreLoggedOnceEachAndBoundedPerLoad) {
    tovo_test::log_capture log;
    orv::model frame(1);
    frames().insert(frame);
    const auto drop_for_requests_made_before_a_load = [&](int requests_made) {
        std::vector<int> ids;
        for (int i = 0; i < requests_made; ++i)
            ids.push_back(request_row("done").id);
        {
            std::lock_guard lock(service.model_mutex);
            service.clear_models();
            // Frame 1 is inserted again inside the lock so the new project has a row 1 for the
            // stale writes to hit.
            frames().insert(frame);
        }
        for (int round = 0; round < 2; ++round)
            for (const int id : ids) {
                orv::model stale(1);
                stale.set("name", "stale");
                service.apply_transaction({frames(), stale, id}, true);
            }
    };
    const auto count = [&](const std::string &fragment) {
        const std::string text = log.text();
        std::size_t n = 0;
        for (auto at = text.find(fragment); at != std::string::npos;
             at = text.find(fragment, at + 1))
            ++n;
        return n;
    };
    drop_for_requests_made_before_a_load(12);
    EXPECT_EQ(count("Write-backs of request"), 10u);
    EXPECT_EQ(count("Further write-backs of requests made before the load are dropped without "
                    "a line"),
              1u);
    // The next load's are told of again.
    drop_for_requests_made_before_a_load(1);
    EXPECT_EQ(count("Write-backs of request"), 11u);
    // No stale write ever reached the frame.
    EXPECT_FALSE(frames().get(1).has("name"));
}

TEST_F(Transactor, AutosaveWaitsForMoreThanTenSeconds) {
    service.load_data_model_locked(true);
    const std::string loaded = tovo_test::read_text_file(configuration_path);
    orv::model frame(1);
    frames().insert(frame);
    orv::model change(1);

    // clock_seconds is the fixture's clock. Exactly ten seconds after the load is not yet enough
    // for an autosave.
    clock_seconds += 10;
    change.set("name", "ten");
    service.apply_transaction({frames(), change}, true);
    EXPECT_EQ(tovo_test::read_text_file(configuration_path), loaded);
    EXPECT_TRUE(service.dirty_flag);

    // At eleven seconds the write saves the file and clears dirty_flag.
    clock_seconds += 1;
    change.set("name", "eleven");
    service.apply_transaction({frames(), change}, true);
    EXPECT_NE(tovo_test::read_text_file(configuration_path).find("<name>eleven</name>"),
              std::string::npos);
    EXPECT_FALSE(service.dirty_flag);

    // Nothing changed since: no write even long after.
    const std::string saved = tovo_test::read_text_file(configuration_path);
    clock_seconds += 100;
    // The same values change nothing and nothing is dirty, so there is no save even 100 seconds
    // later.
    service.apply_transaction({frames(), change}, true);
    EXPECT_EQ(tovo_test::read_text_file(configuration_path), saved);
}

TEST_F(Transactor, FailedSaveKeepsTheDirtyFlag) {
    // The folder does not exist, so the save must fail.
    service.set_configuration_path(folder + "/missing-folder/configuration_tovo.xml");
    service.dirty_flag = true;
    EXPECT_FALSE(service.save_data_model_locked());
    EXPECT_TRUE(service.dirty_flag);
}

// A failed autosave sends save_failed, keeps the project_dirty row at "1" and dirty_flag set, and
// logs the path.
TEST_F(Transactor, FailedAutosaveKeepsTheProjectChangedAndTellsThePages) {
    tovo_test::log_capture log;
    service.load_data_model_locked(true);
    service.set_configuration_path(folder + "/missing-folder/configuration_tovo.xml");
    orv::model frame(1);
    frames().insert(frame);
    orv::model change(1);
    change.set("name", "unsaved");
    service.apply_transaction({frames(), change}, true);
    take_messages();

    // Eleven seconds pass the autosave wait, so this write tries to save and fails.
    clock_seconds += 11;
    change.set("name", "still unsaved");
    service.apply_transaction({frames(), change}, true);
    const std::vector<std::string> messages = take_messages();
    EXPECT_THAT(messages, testing::Contains("save_failed"));
    EXPECT_EQ(dirty_row(), "1");
    EXPECT_TRUE(service.dirty_flag);
    EXPECT_TRUE(log.contains("Could not save the configuration to " + folder +
                             "/missing-folder/configuration_tovo.xml"))
        << log.text();
}

// Asking on an empty table answers clean and creates row 1 with "0". A row that reads "true"
// counts as dirty.
TEST_F(Transactor, ProjectStatusOfAnEmptyTableIsCleanAndCreatesTheRow) {
    EXPECT_FALSE(service.is_project_dirty());
    EXPECT_EQ(dirty_row(), "0");
    // A page may have written "true" through the table routes.
    orv::model row(1);
    row.set("project_dirty", "true");
    service.get_generic_model("project_dirty").upsert(row);
    EXPECT_TRUE(service.is_project_dirty());
}

// Only "true" marks become "false". Other values such as "0" stay, and the reset neither dirties
// the project nor sends anything.
TEST_F(Transactor, ResetSyncedTouchesOnlyTrueMarksAndSaysNothing) {
    orv::model synced_frame(1);
    synced_frame.set("synced", "true");
    frames().insert(synced_frame);
    orv::model generated(2);
    generated.set("synced", "0");
    service.get_generic_model("channels").insert(generated);
    service.reset_synced();
    EXPECT_EQ(frames().get(1).get_string("synced"), "false");
    EXPECT_EQ(service.get_generic_model("channels").get(2).get_string("synced"), "0");
    EXPECT_FALSE(service.dirty_flag);
    EXPECT_TRUE(take_messages().empty());
}

TEST_F(Transactor, ClientQueueAddedAfterStopIsClosedAtOnce) {
    start_service();
    service.stop();
    started = false;
    orv::client_queue late;
    service.add_client_queue(&late);
    std::string text;
    // A queue added after the stop is closed at once, so pop returns false instead of waiting.
    EXPECT_FALSE(late.pop(text));
    service.remove_client_queue(&late);
}

} // namespace
