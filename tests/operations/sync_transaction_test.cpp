// Sync transactions driven step by step through their handlers, on the real
// tables and queues of a service with fake devices (no worker threads: the
// test plays the frame requests' part).
#include "common/files.h"
#include "operations/device_registry.h"
#include "operations/sync_copies.h"
#include "operations/sync_transaction.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds frames, channels and sync requests in the fixture's tables and drives the sync handlers
// one call at a time. The test itself ends the frame requests, by writing their final status
// straight into `requests`.
class SyncTransaction : public tovo_test::registry_fixture {
protected:
    // Sync requests and the frame requests they schedule share this one table. They are told apart
    // only by their method.
    orv::generic_model &requests = service.get_generic_model("requests");

    // A bound Mirel frame with four channels.
    int bound_frame(const std::string &name, const std::string &device,
                    const char *excluded = nullptr) {
        // The frame is inserted first because its channels need the id that the insert gives it.
        // Its "channels" list is written afterwards, once the channel ids are known.
        orv::model frame;
        frame.set("name", name);
        frame.set("frame_type", "mirel");
        frame.set("module_class", "5");
        // An empty `device` leaves device_id unset, which gives an unbound frame.
        if (!device.empty())
            frame.set("device_id", device);
        if (excluded)
            frame.set("frame_excluded", excluded);
        frames.insert(frame);
        std::string ids;
        for (int c = 0; c < 4; ++c) {
            orv::model channel;
            channel.set("frame_id", std::to_string(frame.id));
            channel.set("frame_name", name);
            channel.set("device_id", device);
            channel.set("name", "ch" + std::to_string(c));
            channels.insert(channel);
            // The ids end up space-separated, for example "5 6 7 8", with no leading blank because
            // c is 0 for the first one.
            ids += (c ? " " : "") + std::to_string(channel.id);
        }
        // The change holds only the id and "channels", so update touches only that field.
        orv::model change(frame.id);
        change.set("channels", ids);
        frames.update(change);
        return frame.id;
    }
    // The insert gives the request its id. The caller's copy keeps that id, so handlers that are
    // passed this copy can find the row.
    orv::model new_sync(const std::string &direction) {
        orv::model request;
        request.set("method", "sync");
        request.set("status", "start");
        request.set("direction", direction);
        requests.insert(request);
        return request;
    }
    // A frame request shares its sync's transaction_id but never has method "sync". The sync
    // request itself is therefore left out.
    std::vector<orv::model> frame_requests(const std::string &transaction_id) {
        std::vector<orv::model> found;
        for (const orv::model &row : requests.find_all("transaction_id", transaction_id))
            if (!row.equals("method", "sync"))
                found.push_back(row);
        return found;
    }
    std::set<std::string> frame_ids(const std::string &transaction_id) {
        std::set<std::string> ids;
        for (const orv::model &row : frame_requests(transaction_id))
            ids.insert(row.get_string("frame_id"));
        return ids;
    }
    // `ends` is matched to the rows in the order find_all returns them. A count mismatch fails the
    // test and returns before any update.
    void finish_frames(const std::string &transaction_id, const std::vector<const char *> &ends) {
        std::vector<orv::model> rows = frame_requests(transaction_id);
        ASSERT_EQ(rows.size(), ends.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            orv::model change(rows[i].id);
            change.set("status", ends[i]);
            requests.update(change);
        }
    }
    // A "get" started and its frame requests all done: the sync waits for
    // its last visit.
    orv::model finished_get() {
        // One "done" per scheduled frame request, so the next handle_sync_wait call finds nothing
        // left to wait for.
        orv::model request = new_sync("get");
        orv::handle_sync_start(request, service);
        std::vector<const char *> ends(frame_requests(request.get_string("transaction_id")).size(),
                                       "done");
        finish_frames(request.get_string("transaction_id"), ends);
        return request;
    }
    std::vector<orv::table_update> drain_transactions() {
        std::vector<orv::table_update> updates;
        orv::table_update update;
        // The size is checked before each pop, so draining stops as soon as the queue is empty.
        while (service.transaction_queue.size() > 0 && service.transaction_queue.pop(update))
            updates.push_back(update);
        return updates;
    }
    void rename_frame(int id, const char *name) {
        orv::model change(id);
        change.set("name", name);
        frames.update(change);
    }
};

// Accepts only lowercase text of 36 characters: hyphens at 8, 13, 18 and 23, hex digits elsewhere,
// version digit '4' at 14, and one of 8, 9, a or b at 19.
bool is_uuid_v4(const std::string &text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST_F(SyncTransaction, StartSchedulesOneRequestPerBoundIncludedFrame) {
    // Only A and C are expected to be scheduled. B is excluded by "1", C's "true" does not exclude
    // it, and D has no device.
    const int a = bound_frame("A", "0000002a:0000001f");
    bound_frame("B", "0000002b:0000001f", "1");
    const int c = bound_frame("C", "0000002c:0000001f", "true"); // only "1" excludes
    bound_frame("D", "");                                        // not bound
    std::set<std::string> transaction_ids;
    // Each direction gets a fresh transaction, so three starts must give three distinct ids.
    for (const char *direction : {"get", "put", "get_monitor"}) {
        orv::model request = new_sync(direction);
        orv::handle_sync_start(request, service);
        EXPECT_EQ(request.get_string("status"), "wait") << direction;
        EXPECT_EQ(request.get_string("requeue"), "true");
        const std::string id = request.get_string("transaction_id");
        EXPECT_TRUE(is_uuid_v4(id)) << id;
        transaction_ids.insert(id);
        EXPECT_EQ(frame_ids(id), (std::set<std::string>{std::to_string(a), std::to_string(c)}));
        for (const orv::model &row : frame_requests(id)) {
            EXPECT_EQ(row.get_string("method"), direction);
            EXPECT_EQ(row.get_string("status"), "wait");
            // A frame request carries a copy of its frame's channel list, looked up here through
            // the frame_id it names.
            EXPECT_EQ(row.get_string("channels"),
                      frames.get(std::stoi(row.get_string("frame_id"))).get_string("channels"));
        }
        // Only a get keeps a copy of the configuration to diff against later.
        EXPECT_EQ(request.has("current_config"), std::string(direction) == "get");
    }
    EXPECT_EQ(transaction_ids.size(), 3u);
}

TEST_F(SyncTransaction, GetKeepsItsOwnCopyOfTheConfiguration) {
    bound_frame("Before", "0000002a:0000001f");
    orv::model request = new_sync("get");
    orv::handle_sync_start(request, service);
    const std::string copy = request.get_string("current_config");
    // The service records the copy path against the request id. The saved copy still holds the
    // frame name as it was when the get started.
    EXPECT_EQ(orv::recorded_sync_copy(service, request.id), copy);
    EXPECT_NE(tovo_test::read_text_file(copy).find("<name>Before</name>"), std::string::npos);
}

// A copy lives while its sync request is in `requests`; the next sync (a
// monitoring sync starts every second) removes the copies of the requests
// that have left.
TEST_F(SyncTransaction, ACopyGoesOnceItsRequestHasLeft) {
    bound_frame("A", "0000002a:0000001f");
    orv::model first = new_sync("get");
    orv::handle_sync_start(first, service);
    orv::model second = new_sync("get");
    orv::handle_sync_start(second, service);
    const std::string first_copy = first.get_string("current_config");
    const std::string second_copy = second.get_string("current_config");
    ASSERT_TRUE(file_exists(first_copy));
    ASSERT_TRUE(file_exists(second_copy));

    // The first request is gone before the next start, so only its copy is cleaned up. The second
    // request is still in the table and keeps its copy.
    requests.erase(first.id);
    orv::model monitoring = new_sync("get_monitor");
    orv::handle_sync_start(monitoring, service);
    EXPECT_FALSE(file_exists(first_copy));
    EXPECT_EQ(orv::recorded_sync_copy(service, first.id), "");
    EXPECT_TRUE(file_exists(second_copy));
    EXPECT_EQ(orv::recorded_sync_copy(service, second.id), second_copy);
}

// At start no request names a copy of an earlier run: such copies go. What
// is no copy (another name, a link) and what a request names stays.
TEST_F(SyncTransaction, CopiesNoRequestNamesAreRemovedAtStart) {
    bound_frame("A", "0000002a:0000001f");
    orv::model get = new_sync("get");
    orv::handle_sync_start(get, service);
    const std::string recorded = get.get_string("current_config");
    const std::string folder = temp_file_folder();
    // Two names of the tmp- form: `stale` is named by no request and must go, while `named` is
    // claimed by the done request inserted below.
    const std::string stale = folder + "/tmp-Ab12Cd";
    const std::string named = folder + "/tmp-Xy34Zw";
    const std::string other = folder + "/notes.txt";
    // The link's target lies outside the copy folder and has another name. Removing it through the
    // link would break the expectation that `target` survives.
    const std::string target = folder + "/../outside-tmp-file";
    const std::string link = folder + "/tmp-Link00";
    for (const std::string &path : {stale, named, other, target})
        tovo_test::write_text_file(path, "text");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    orv::model naming;
    naming.set("method", "sync");
    naming.set("status", "done");
    naming.set("current_config", named);
    requests.insert(naming);

    // The copy recorded for `get` also survives, since that request is still in the table.
    orv::remove_unclaimed_sync_copies(service);
    EXPECT_FALSE(file_exists(stale));
    EXPECT_TRUE(file_exists(recorded));
    EXPECT_TRUE(file_exists(named));
    EXPECT_TRUE(file_exists(other));
    EXPECT_TRUE(file_exists(target));
    // lstat examines the link itself rather than its target, so a zero result means the link was
    // left in place.
    struct stat info {};
    EXPECT_EQ(::lstat(link.c_str(), &info), 0) << "a link is no copy";
}

TEST_F(SyncTransaction, WritesSkipOfflineDevicesAndReadsDoNot) {
    const int a = bound_frame("A", "0000002a:0000001f");
    const int b = bound_frame("B", "0000002b:0000001f");
    const int unregistered = bound_frame("C", "0000002c:0000001f");
    // After generate_devices, C's registry entry is erased, so C has no device while B's device is
    // marked offline.
    orv::generate_devices(service, false);
    service.devices.devices.erase("0000002c:0000001f");
    std::shared_ptr<orv::amp::device> device;
    ASSERT_EQ(orv::find_device(service, "0000002b:0000001f", device), 0u);
    device->set_offline();

    orv::model put = new_sync("put");
    orv::handle_sync_start(put, service);
    // The put skips offline B but keeps C, whose device is simply absent from the registry.
    EXPECT_EQ(frame_ids(put.get_string("transaction_id")),
              (std::set<std::string>{std::to_string(a), std::to_string(unregistered)}));
    orv::model get = new_sync("get");
    orv::handle_sync_start(get, service);
    // A get still reads from the offline device.
    EXPECT_EQ(frame_ids(get.get_string("transaction_id")).count(std::to_string(b)), 1u);
}

TEST_F(SyncTransaction, FramesOfUnansweringAmplifiersAreQueuedFirst) {
    // Their retries then pass while the other processing threads read the
    // live amplifiers, instead of coming on top of them.
    const int a = bound_frame("A", "0000002a:0000001f");
    const int b = bound_frame("B", "0000002b:0000001f");
    const int c = bound_frame("C", "0000002c:0000001f");
    const int d = bound_frame("D", "0000002d:0000001f");
    orv::generate_devices(service, false);
    // A timeout streak of 1 marks C and D as not answering. Their frame requests must come before
    // A and B even though they were created later.
    for (const char *silent : {"0000002c:0000001f", "0000002d:0000001f"}) {
        std::shared_ptr<orv::amp::device> device;
        ASSERT_EQ(orv::find_device(service, silent, device), 0u);
        device->timeout_streak = 1;
    }
    orv::model get = new_sync("get");
    orv::handle_sync_start(get, service);
    std::vector<std::string> order;
    for (const orv::model &row : frame_requests(get.get_string("transaction_id")))
        order.push_back(row.get_string("frame_id"));
    EXPECT_EQ(order, (std::vector<std::string>{std::to_string(c), std::to_string(d),
                                               std::to_string(a), std::to_string(b)}));
}

TEST_F(SyncTransaction, FrameIdLimitsTheTransaction) {
    bound_frame("A", "0000002a:0000001f");
    const int b = bound_frame("B", "0000002b:0000001f");
    orv::model request = new_sync("put");
    // A frame_id narrows the transaction to that frame alone, even though A is also bound.
    request.set("frame_id", std::to_string(b));
    orv::handle_sync_start(request, service);
    EXPECT_EQ(frame_ids(request.get_string("transaction_id")),
              std::set<std::string>{std::to_string(b)});

    orv::model gone = new_sync("put");
    // A frame_id that names no frame fails the request and sets no requeue, so it is not handled
    // again.
    gone.set("frame_id", "999");
    orv::handle_sync_start(gone, service);
    EXPECT_EQ(gone.get_string("status"), "fail");
    EXPECT_FALSE(gone.has("requeue"));
}

TEST_F(SyncTransaction, UnknownDirectionFailsAtOnceWithNothingScheduled) {
    bound_frame("A", "0000002a:0000001f");
    // Direction matching is exact: "GET" in capitals fails just like an unknown or empty
    // direction.
    for (const char *direction : {"foo", "", "GET"}) {
        orv::model request = new_sync(direction);
        orv::handle_sync_start(request, service);
        EXPECT_EQ(request.get_string("status"), "fail") << direction;
        EXPECT_FALSE(request.has("requeue"));
    }
    orv::model no_direction;
    no_direction.set("method", "sync");
    no_direction.set("status", "start");
    requests.insert(no_direction);
    orv::handle_sync_start(no_direction, service);
    EXPECT_EQ(no_direction.get_string("status"), "fail");
    // Three failed syncs plus `no_direction` make four rows. A fifth row would mean a frame
    // request had been scheduled.
    EXPECT_EQ(requests.size(), 4u); // the sync requests alone
}

TEST_F(SyncTransaction, WaitRequeuesUntilFramesEndThenRecordsTheOutcome) {
    struct example {
        const char *direction;
        std::vector<const char *> frames;
        const char *status;
        const char *any_disconnected; // nullptr: not written
    };
    // A get ends "done" even when a frame fails, and reports the failure through any_disconnected.
    // A put or get_monitor fails if any of its frames fails, and writes no any_disconnected.
    const example examples[] = {
        {"get", {"done", "done"}, "done", "false"},
        {"get", {"done", "fail"}, "done", "true"},
        {"put", {"done", "done"}, "done", nullptr},
        {"put", {"fail", "done"}, "fail", nullptr},
        {"get_monitor", {"done", "done"}, "done", nullptr},
        {"get_monitor", {"done", "fail"}, "fail", nullptr},
    };
    bound_frame("A", "0000002a:0000001f");
    bound_frame("B", "0000002b:0000001f");
    for (const example &e : examples) {
        orv::model request = new_sync(e.direction);
        orv::handle_sync_start(request, service);
        const std::string id = request.get_string("transaction_id");
        // Another transaction's waiting frame request does not hold this one.
        orv::model other = new_sync("put");
        // This extra put leaves its own frame requests waiting. Only this request's transaction
        // may hold `request` in "wait".
        orv::handle_sync_start(other, service);

        // Requeue is cleared first, so the check that follows sees only what handle_sync_wait
        // itself set.
        request.erase("requeue");
        orv::handle_sync_wait(request, service);
        EXPECT_EQ(request.get_string("status"), "wait");
        EXPECT_EQ(request.get_string_or("requeue", ""), "true");

        // The two frames end in the example's order; rows beyond the two frames would trip the
        // size assertion.
        finish_frames(id, e.frames);
        request.erase("requeue");
        // The clock moves 7 seconds after the start, so transaction_time must read "7".
        clock_seconds += 7;
        orv::handle_sync_wait(request, service);
        EXPECT_EQ(request.get_string("status"), e.status) << e.direction;
        EXPECT_FALSE(request.has("requeue"));
        EXPECT_EQ(request.get_string("transaction_time"), "7");
        if (e.any_disconnected)
            EXPECT_EQ(request.get_string("any_disconnected"), e.any_disconnected);
        else
            EXPECT_FALSE(request.has("any_disconnected"));
    }
}

TEST_F(SyncTransaction, WaitWithAnUnknownDirectionFails) {
    tovo_test::log_capture log;
    orv::model request = new_sync("put");
    orv::handle_sync_start(request, service); // no frames: finished at once
    request.set("direction", "sideways");
    orv::handle_sync_wait(request, service);
    EXPECT_EQ(request.get_string("status"), "fail");
    // The unknown direction is logged along with the request's dump, which opens with "{" on a new
    // line.
    EXPECT_TRUE(log.contains("unknown sync request: \n{"));
}

TEST_F(SyncTransaction, AWaitWithoutWhatTheStartGivesFailsAndSaysWhatIsMissing) {
    // A sync sent without "status" "start" is made "wait" and comes to the
    // wait first, with no transaction to wait for.
    struct lack {
        // `name` labels the trace, `make` strips what the start added, and `said` is the reason
        // the log must give.
        const char *name;
        std::function<void(orv::model &)> make;
        const char *said;
    };
    const std::vector<lack> lacks = {
        {"never started",
         [](orv::model &request) {
             request.erase("transaction_id");
             request.erase("timestamp");
         },
         "it has no transaction_id"},
        {"no timestamp", [](orv::model &request) { request.erase("timestamp"); },
         "it has no timestamp"},
        {"a timestamp that is no number",
         [](orv::model &request) { request.set("timestamp", "soon"); },
         "it has no usable timestamp"},
    };
    bound_frame("A", "0000002a:0000001f");
    for (const lack &l : lacks) {
        for (const char *direction : {"get", "put", "get_monitor"}) {
            SCOPED_TRACE(std::string(l.name) + ", " + direction);
            tovo_test::log_capture log;
            orv::model request = new_sync(direction);
            orv::handle_sync_start(request, service);
            // The request is turned back into a fresh "wait" without requeue, as if the start had
            // never run or had left a partial request.
            request.erase("requeue");
            request.set("status", "wait");
            l.make(request);
            // A missing or non-numeric timestamp must fail the request, not throw.
            EXPECT_NO_THROW(orv::handle_sync_wait(request, service));
            EXPECT_EQ(request.get_string("status"), "fail");
            EXPECT_FALSE(request.has("requeue"));
            EXPECT_TRUE(log.contains("sync request " + std::to_string(request.id) +
                                     " cannot wait: " + l.said +
                                     " (a sync begins with \"status\": \"start\")"))
                << log.text();
        }
    }
}

TEST_F(SyncTransaction, RenamedFrameGivesOneExactRecord) {
    const int a = bound_frame("Old", "00000001:00000002");
    orv::model request = finished_get();
    rename_frame(a, "New");
    orv::handle_sync_wait(request, service);
    // One record of nine fields: the device, "frame", the key, then Old and New three times over,
    // because the changed field is the frame name itself.
    EXPECT_EQ(request.get_string("diff_result"),
              "[[\"00000001:00000002\",\"frame\",\"name\",\"Old\",\"New\",\"Old\",\"New\",\"Old\","
              "\"New\"] ]");
}

TEST_F(SyncTransaction, ChannelRecordsFollowTheFrameFamilyKeys) {
    const int a = bound_frame("Amp", "00000001:00000002");
    const std::vector<orv::model> chans = channels.find_all("frame_id", std::to_string(a));
    // chans[1] is the frame's second channel, so its records name position "1".
    orv::model routed(chans[1].id);
    routed.set("routed_name", "A.L");
    channels.update(routed);
    orv::model request = finished_get();

    routed.set("routed_name", "A.R");
    routed.set("gain", "12"); // not compared on a Mirel channel
    channels.update(routed);
    orv::handle_sync_wait(request, service);
    // The routed_name change is reported under key "name": the frame name "Amp" on both sides,
    // then the routed names again. The gain change adds no record.
    EXPECT_EQ(request.get_string("diff_result"),
              "[[\"00000001:00000002\",\"1\",\"name\",\"A.L\",\"A.R\",\"Amp\",\"Amp\",\"A.L\","
              "\"A.R\"] ]");
}

TEST_F(SyncTransaction, DiffRowsTolerancesAndFamilies) {
    struct example {
        const char *frame_type; // nullptr: no frame_type (Mirel)
        const char *key;
        const char *before;
        const char *after;
        bool recorded;
    };
    // Differences within a tolerance are ignored. Tesira attenuation 0.1 apart is ignored but 0.2
    // is reported; t1_factor 0.004 is ignored but 0.006 is reported; fuse_current_limit 0.04 is
    // ignored but 0.06 is reported. "1" and "1.0" count as equal. Mirel ignores gain, Tesira
    // ignores name, and Mirel ignores a doubled blank in a name and t2_upper_threshold.
    const example examples[] = {
        {"tesira", "attenuation", "1.0", "1.1", false},
        {"tesira", "attenuation", "1.0", "1.2", true},
        {nullptr, "t1_factor", "1.000", "1.004", false},
        {nullptr, "t1_factor", "1.000", "1.006", true},
        {nullptr, "fuse_current_limit", "2.0", "2.04", false},
        {nullptr, "fuse_current_limit", "2.0", "2.06", true},
        {nullptr, "t1_frequency", "1", "1.0", false},
        {nullptr, "fuse_type", "abc", "abd", true},
        {nullptr, "gain", "1", "5", false},
        {"tesira", "gain", "1", "5", true},
        {"tesira", "name", "x", "y", false},
        {nullptr, "name", "Two  blanks", "Two blanks", false},
        {nullptr, "t2_upper_threshold", "1", "9", false},
    };
    for (const example &e : examples) {
        // Each round starts from a table holding just the one frame with id 1, so the row counts
        // of `saved` and the table always match.
        frames.clear();
        orv::model current(1);
        current.set("device_id", "d");
        if (e.frame_type)
            current.set("frame_type", e.frame_type);
        current.set(e.key, e.after);
        frames.insert(current);
        orv::model saved = current;
        saved.set(e.key, e.before);
        std::string out;
        orv::sync transaction(service);
        // diff_rows returns whether it wrote a record, and `out` must be empty exactly when it did
        // not.
        EXPECT_EQ(transaction.diff_rows({saved}, frames, out), e.recorded)
            << e.key << " " << e.before << " -> " << e.after;
        EXPECT_EQ(out.empty(), !e.recorded) << out;
    }
}

TEST_F(SyncTransaction, RecordFieldsAreEscaped) {
    const int a = bound_frame("Plain", "00000001:00000002");
    orv::model request = finished_get();
    rename_frame(a, "Say \"hi\"\\");
    orv::handle_sync_wait(request, service);
    EXPECT_NE(request.get_string("diff_result").find("\"Say \\\"hi\\\"\\\\\""), std::string::npos)
        << request.get_string("diff_result");
}

TEST_F(SyncTransaction, ChangedRowCountsOrALostCopyGiveNoRecords) {
    const int a = bound_frame("Old", "00000001:00000002");
    orv::model request = finished_get();
    rename_frame(a, "New");
    // Adding a frame changes both row counts against the copy. The rename then gives no record at
    // all.
    bound_frame("Added", ""); // frames and channels both grow
    orv::handle_sync_wait(request, service);
    EXPECT_EQ(request.get_string("diff_result"), "");

    frames.clear();
    channels.clear();
    const int b = bound_frame("Old", "00000001:00000002");
    orv::model lost = finished_get();
    rename_frame(b, "New");
    // With its copy deleted, the get still ends "done" but with an empty diff.
    std::remove(lost.get_string("current_config").c_str());
    orv::handle_sync_wait(lost, service);
    EXPECT_EQ(lost.get_string("status"), "done");
    EXPECT_EQ(lost.get_string("diff_result"), "");
}

TEST_F(SyncTransaction, CancelRestoresTheRecordedCopyOnly) {
    const int a = bound_frame("Old", "00000001:00000002");
    orv::model get = finished_get();
    orv::handle_sync_wait(get, service);
    rename_frame(a, "New");
    bound_frame("Added", "");
    // Earlier updates are drained so that only what the cancel queues is counted below.
    drain_transactions();

    orv::model cancel;
    cancel.set("method", "sync");
    cancel.set("status", "cancel");
    cancel.set("sync_request_id", std::to_string(get.id));
    // A cancel restores the copy recorded for the named get, not a path the caller passes.
    cancel.set("current_config", "/etc/hostname"); // never used
    orv::handle_sync_rollback(cancel, service);
    EXPECT_EQ(cancel.get_string("status"), "done");
    // Restoring the copy drops the added frame and its four channels, so the table is back to one
    // frame and four channels.
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.get(a).get_string("name"), "Old");
    EXPECT_EQ(channels.size(), 4u);
    // The one queued update sets the get's own row to "done".
    const std::vector<orv::table_update> updates = drain_transactions();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].table, &requests);
    EXPECT_EQ(updates[0].row.id, get.id);
    EXPECT_EQ(updates[0].row.get_string("status"), "done");
}

TEST_F(SyncTransaction, RollbackGoesOnAsAPutWithANewTransaction) {
    const int a = bound_frame("Old", "00000001:00000002");
    orv::model get = finished_get();
    orv::handle_sync_wait(get, service);
    rename_frame(a, "New");

    orv::model rollback;
    rollback.set("method", "sync");
    rollback.set("status", "rollback");
    rollback.set("sync_request_id", std::to_string(get.id));
    requests.insert(rollback);
    orv::handle_sync_rollback(rollback, service);
    // A rollback restores the project at once. It then turns the same request into a "put" start
    // with requeue, to be started again like any sync.
    EXPECT_EQ(rollback.get_string("status"), "start");
    EXPECT_EQ(rollback.get_string("direction"), "put");
    EXPECT_EQ(rollback.get_string("requeue"), "true");
    EXPECT_EQ(frames.get(a).get_string("name"), "Old");

    orv::handle_sync_start(rollback, service);
    // The rollback's put runs under a new transaction id and covers only frame a.
    EXPECT_NE(rollback.get_string("transaction_id"), get.get_string("transaction_id"));
    EXPECT_EQ(frame_ids(rollback.get_string("transaction_id")),
              std::set<std::string>{std::to_string(a)});
}

TEST_F(SyncTransaction, RollbackWithoutAUsableCopyChangesNothing) {
    const int a = bound_frame("Old", "00000001:00000002");
    orv::model get = finished_get();
    orv::handle_sync_wait(get, service);
    rename_frame(a, "New");
    // The saved configuration is written first so that any later write by a refused rollback would
    // show up as a change.
    ASSERT_TRUE(service.save_data_model_locked());
    const std::string configuration = tovo_test::read_text_file(configuration_path);

    // A page-made copy, a request that names no get, a missing id, and then
    // the recorded copy spoilt.
    const std::string page_copy = folder + "/page_copy.xml";
    tovo_test::write_text_file(page_copy,
                               tovo_test::read_text_file(get.get_string("current_config")));
    // The four cases are: an unknown id paired with a page-made copy, a non-numeric id, no id but
    // the real copy path, and the real id with its copy made unparseable.
    std::vector<orv::model> refused(4);
    refused[0].set("sync_request_id", "999");
    refused[0].set("current_config", page_copy);
    refused[1].set("sync_request_id", "abc");
    refused[2].set("current_config", get.get_string("current_config"));
    refused[3].set("sync_request_id", std::to_string(get.id));
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // Only the last case spoils the copy, so cases 0 to 2 fail on the request alone.
        if (i == 3)
            tovo_test::write_text_file(get.get_string("current_config"), "<configuration><frames>");
        refused[i].set("method", "sync");
        // Even indexes roll back and odd ones cancel. Every case must fail, leave the tables and
        // the file as they were, and queue nothing.
        refused[i].set("status", i % 2 ? "cancel" : "rollback");
        orv::handle_sync_rollback(refused[i], service);
        EXPECT_EQ(refused[i].get_string("status"), "fail") << i;
        EXPECT_EQ(frames.get(a).get_string("name"), "New") << i;
        EXPECT_EQ(channels.size(), 4u) << i;
        EXPECT_EQ(tovo_test::read_text_file(configuration_path), configuration) << i;
    }
    EXPECT_TRUE(drain_transactions().empty());
}

} // namespace
