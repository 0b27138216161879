// Association and dissociation of frames, on the real tables of a service.
#include "backend/service/project_files.h"
#include "operations/frame_association.h"
#include "operations/registry_handlers.h"
#include "tests/model/log_capture.h"
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using attributes = std::initializer_list<std::pair<const char *, const char *>>;

// A page's association or dissociation of the frames add_pair makes.
struct page_request {
    // Written into the request row's "method" attribute by made().
    const char *method;
    attributes values;
    // Reports through the request row's "status" attribute, which the tests read as "fail" or
    // "done".
    void (*handle)(orv::model &, orv::api &);
};
// Both requests name frames that add_pair makes: assoc binds design frame 1 to discovered frame 2,
// and dissoc dissociates frame 2.
const page_request page_requests[] = {
    {"assoc", {{"frame_id", "1"}, {"with", "2"}}, orv::handle_assoc},
    {"dissoc", {{"frame_id", "2"}}, orv::handle_dissoc},
};

// The tables are references into the service's own generic models, so rows added here are the rows
// associate_frames and dissociate_frame read.
class FrameAssociation : public tovo_test::service_fixture {
protected:
    orv::generic_model &frames = service.get_generic_model("frames");
    orv::generic_model &channels = service.get_generic_model("channels");
    orv::generic_model &sweeps = service.get_generic_model("impedance_sweeps");

    // Returns row.id read after the insert, so it reflects any id the table set on the row.
    int add(orv::generic_model &table, int id, attributes values) {
        orv::model row(id);
        for (const auto &[name, text] : values)
            row.set(name, text);
        table.insert(row);
        return row.id;
    }
    // A frame with channels first..first+count-1, each naming the frame.
    void add_frame(int id, attributes values, int first, int count, const char *device = "") {
        // Builds the frame's "channels" attribute as a space-separated id list: first 5 and count
        // 4 give "5 6 7 8".
        std::string list;
        for (int c = first; c < first + count; ++c) {
            add(channels, c, {{"name", "ch"}, {"device_id", device}});
            // Only frame_id is changed, so the name and device_id given at insert stay.
            channels.update([&] {
                orv::model change(c);
                change.set("frame_id", std::to_string(id));
                return change;
            }());
            list += (list.empty() ? "" : " ") + std::to_string(c);
        }
        // The frame goes in after its channels and gets its channel list through a separate
        // update.
        add(frames, id, values);
        orv::model change(id);
        change.set("channels", list);
        frames.update(change);
    }
    // A design frame 1 (channels 1-4) and a discovered frame 2 (channels 5-8)
    // of one type and model.
    void add_pair(const char *type) {
        // The design frame carries no binding. The discovered frame has device_id, module_class
        // and server_address, so both the Mirel and the Tesira tests can check which of these is
        // taken.
        add_frame(1, {{"frame_type", type}, {"model", "5"}, {"name", "Stage left"}}, 1, 4);
        add_frame(2,
                  {{"frame_type", type},
                   {"model", "5"},
                   {"device_id", "0000002a:0000001f"},
                   {"module_class", "5"},
                   {"server_address", "198.51.100.10"},
                   {"__origin__", "discovery"}},
                  5, 4, "0000002a:0000001f");
    }
    // take_messages empties the queue, so each call counts only the sigupdates since the previous
    // take.
    int sigupdates() {
        const std::vector<std::string> messages = take_messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), "sigupdate"));
    }
    // Rows are in table order (frames, then channels, then sweeps), and same_rows compares them
    // position by position.
    std::vector<orv::model> snapshot() {
        std::vector<orv::model> rows = frames.get_all();
        for (auto &row : channels.get_all())
            rows.push_back(row);
        for (auto &row : sweeps.get_all())
            rows.push_back(row);
        return rows;
    }
    // The request as it is made: its row in `requests` gives it its id.
    orv::model made(const page_request &r) {
        // The insert gives the request its id, which the load-check log message quotes.
        orv::model request;
        request.set("method", r.method);
        for (const auto &[name, text] : r.values)
            request.set(name, text);
        service.get_generic_model("requests").insert(request);
        return request;
    }
    // Rows must match pairwise in id and in every attribute, in the same order.
    static bool same_rows(const std::vector<orv::model> &a, const std::vector<orv::model> &b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].id != b[i].id || a[i].attributes() != b[i].attributes())
                return false;
        return true;
    }
};

TEST_F(FrameAssociation, MirelFrameTakesTheBindingAndTheMeasurements) {
    add_pair("mirel");
    // Both sweeps hang on channel 5, the first channel of frame 2; afterwards they are expected on
    // channel 1, the first of frame 1, so channels pair up by position.
    add(sweeps, 1, {{"channel_id", "5"}, {"points", "a"}});
    add(sweeps, 2, {{"channel_id", "5"}, {"points", "b"}});
    // Drops earlier messages so sigupdates counts only the association's.
    take_messages();

    ASSERT_EQ(orv::associate_frames(1, 2, service), 0);

    const orv::model frame = frames.get(1);
    EXPECT_EQ(frame.get_string("device_id"), "0000002a:0000001f");
    EXPECT_EQ(frame.get_string("module_class"), "5");
    // A Mirel frame takes device_id and module_class but not server_address.
    EXPECT_FALSE(frame.has("server_address"));
    EXPECT_EQ(frame.get_string("synced"), "false");
    EXPECT_EQ(frame.get_string("name"), "Stage left");
    for (int c = 1; c <= 4; ++c) {
        EXPECT_EQ(channels.get(c).get_string("device_id"), "0000002a:0000001f");
        EXPECT_EQ(channels.get(c).get_string("synced"), "false");
    }
    EXPECT_FALSE(frames.contains(2));
    for (int c = 5; c <= 8; ++c)
        EXPECT_FALSE(channels.contains(c));
    EXPECT_FALSE(sweeps.contains(1));
    EXPECT_FALSE(sweeps.contains(2));
    const std::vector<orv::model> moved = sweeps.find_all("channel_id", "1");
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].get_string("points") + moved[1].get_string("points"), "ab");
    EXPECT_EQ(sigupdates(), 1);
}

// A page's association or dissociation names frames by id: once a load has
// replaced the project, those ids name the frames of another.
TEST_F(FrameAssociation, RequestsMadeBeforeALoadChangeNothing) {
    // One capture spans both requests; each expected message names its own method and id.
    tovo_test::log_capture log;
    for (const page_request &e : page_requests) {
        SCOPED_TRACE(e.method);
        orv::model request = made(e);
        {
            // Clearing and refilling under model_mutex stands for a load. Frames 1 and 2 exist
            // again as a valid pair, but in a project made after the request.
            std::lock_guard lock(service.model_mutex);
            service.clear_models();
            add_pair("mirel");
        }
        const std::vector<orv::model> loaded = snapshot();
        // Must refuse even though the rows it names would otherwise associate.
        e.handle(request, service);
        EXPECT_EQ(request.get_string("status"), "fail");
        EXPECT_TRUE(same_rows(snapshot(), loaded));
        EXPECT_TRUE(log.contains("Request " + std::string(e.method) + " (id " +
                                 std::to_string(request.id) +
                                 ") changes nothing: a load replaced the project after the "
                                 "request was made"));

        // Made after the load, it goes through.
        orv::model again = made(e);
        // A request made after the load succeeds on the same rows, so the refusal comes from the
        // load and not from the rows.
        e.handle(again, service);
        EXPECT_EQ(again.get_string("status"), "done");
    }
}

// A load that comes while an association or dissociation is under way
// replaces the project before the request's check (nothing changes then) or
// after its change (which goes with the project it was made in): the change
// never lands in the project loaded. Here the load starts right after the
// check.
TEST_F(FrameAssociation, ALoadRightAfterTheCheckKeepsTheProjectItLoads) {
    add(service.get_generic_model("settings"), 1, {});
    add_pair("mirel");
    // The two saved configurations differ only in frame 1's name: "Stage left" in the first and
    // "Balcony" in the second.
    ASSERT_TRUE(service.save_data_model_locked());
    const std::string first = tovo_test::read_text_file(configuration_path);
    orv::model renamed(1);
    renamed.set("name", "Balcony");
    frames.update(renamed);
    ASSERT_TRUE(service.save_data_model_locked());
    const std::string second = tovo_test::read_text_file(configuration_path);
    const auto load = [&](const std::string &text) {
        EXPECT_EQ(orv::import_configuration(text, service), orv::import_result::imported);
    };

    for (const page_request &e : page_requests) {
        SCOPED_TRACE(e.method);
        // Each round begins from the first project, so the request is made in it.
        load(first);
        orv::model request = made(e);

        // The load runs beside the request, from its check on: at once when
        // model_mutex is free, else as soon as the request lets it go.
        std::thread loading;
        // The hook runs inside the handler right after its load check and returns only once the
        // load has finished or is blocked waiting.
        orv::set_after_load_check([&] {
            std::promise<void> under_way;
            std::future<void> started = under_way.get_future();
            loading = std::thread([&, under_way = std::move(under_way)]() mutable {
                // If try_lock succeeds, the mutex is free and the load runs to its end before
                // signalling. If the request holds the mutex, the thread must signal first: the
                // hook's wait would otherwise never end, since the load cannot start until the
                // handler releases the mutex.
                if (service.model_mutex.try_lock()) {
                    service.model_mutex.unlock();
                    load(second);
                    under_way.set_value();
                } else {
                    under_way.set_value();
                    load(second);
                }
            });
            started.wait();
        });
        e.handle(request, service);
        // Clears the hook so later calls, in this loop or in other tests, do not start loads.
        orv::set_after_load_check(nullptr);
        // Not joinable means the hook never ran, so the handler stopped before reaching its check.
        ASSERT_TRUE(loading.joinable()) << "the request never passed its check";
        loading.join();
        // The request itself still succeeds; only where its change lands is in question.
        EXPECT_EQ(request.get_string("status"), "done");

        const std::vector<orv::model> after = snapshot();
        // Reloading the second project and comparing shows whether the request's change reached
        // it: any leftover change would make the two snapshots differ.
        load(second);
        EXPECT_TRUE(same_rows(after, snapshot()))
            << "the request changed the project loaded after its check";
    }
}

// Opposite of the Mirel case: server_address is taken and module_class is not.
TEST_F(FrameAssociation, TesiraFrameTakesTheServerNotTheClass) {
    add_pair("tesira");
    ASSERT_EQ(orv::associate_frames(1, 2, service), 0);
    const orv::model frame = frames.get(1);
    EXPECT_EQ(frame.get_string("server_address"), "198.51.100.10");
    EXPECT_FALSE(frame.has("module_class"));
}

// Frame 1 has six channels. Only channels 1-4 take device "d", 5 and 6 keep an empty device_id,
// and the discovered channels 11-14 go away, so no channel still names frame 2.
TEST_F(FrameAssociation, OnlyTheFirstFourChannelsOfALongerFrameChange) {
    add_frame(1, {{"frame_type", "mirel"}, {"model", "5"}}, 1, 6);
    add_frame(2,
              {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}, {"module_class", "5"}},
              11, 4, "d");
    ASSERT_EQ(orv::associate_frames(1, 2, service), 0);
    EXPECT_EQ(channels.get(4).get_string("device_id"), "d");
    EXPECT_EQ(channels.get(5).get_string("device_id"), "");
    EXPECT_EQ(channels.get(6).get_string("device_id"), "");
    EXPECT_TRUE(channels.find_all("frame_id", "2").empty());
}

TEST_F(FrameAssociation, RefusalsChangeNothing) {
    // `with` is the id passed as the second frame, `with_channels` is frame 2's channel count, and
    // an empty `logged` skips the log check.
    struct refusal {
        const char *name;
        attributes design;
        attributes discovered;
        int with;
        int with_channels;
        const char *logged;
    };
    const refusal cases[] = {
        {"other model",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "6"}, {"device_id", "d"}, {"module_class", "5"}},
         2,
         4,
         "Warning: Can not associate frames of different type and model..."},
        {"other type",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "tesira"},
          {"model", "5"},
          {"device_id", "d"},
          {"server_address", "198.51.100.10"}},
         2,
         4,
         "Warning: Can not associate frames of different type and model..."},
        {"no frame type",
         {{"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}, {"module_class", "5"}},
         2,
         4,
         ""},
        {"discovered frame without a model (its first read failed)",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"device_id", "d"}, {"module_class", "5"}},
         2,
         4,
         "Warning: Can not associate frames of different type and model..."},
        {"no such frame",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}, {"module_class", "5"}},
         99,
         4,
         "does not exist"},
        {"a frame with itself",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}, {"module_class", "5"}},
         1,
         4,
         "with itself"},
        {"three channels",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}, {"module_class", "5"}},
         2,
         3,
         "four channels"},
        {"an unbound frame",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "5"}},
         2,
         4,
         "bound to no device"},
        {"no module class",
         {{"frame_type", "mirel"}, {"model", "5"}},
         {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}},
         2,
         4,
         "no module class"},
        {"a Tesira tag that would end the command",
         {{"frame_type", "tesira"}, {"model", "5"}},
         {{"frame_type", "tesira"},
          {"model", "5"},
          {"device_id", "Amp1\" set x 1"},
          {"server_address", "198.51.100.10"}},
         2,
         4,
         "cannot go into a command"},
        {"a Tesira tag with a line feed",
         {{"frame_type", "tesira"}, {"model", "5"}},
         {{"frame_type", "tesira"},
          {"model", "5"},
          {"device_id", "Amp1\nset x 1"},
          {"server_address", "198.51.100.10"}},
         2,
         4,
         "cannot go into a command"},
    };
    // Every case rebuilds all three tables. Frame 2's channels always carry device "d", but the
    // frame's own device_id comes only from `discovered`, so "an unbound frame" has none.
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        channels.clear();
        sweeps.clear();
        add_frame(1, c.design, 1, 4);
        add_frame(2, c.discovered, 5, c.with_channels, "d");
        // A sweep on a discovered channel shows that a refused association moves no measurements.
        add(sweeps, 1, {{"channel_id", "5"}});
        const std::vector<orv::model> before = snapshot();
        take_messages();
        tovo_test::log_capture log;

        // Refusal returns 1 and success returns 0.
        EXPECT_EQ(orv::associate_frames(1, c.with, service), 1);
        EXPECT_TRUE(same_rows(before, snapshot()));
        EXPECT_EQ(sigupdates(), 0);
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
}

TEST_F(FrameAssociation, DissociationMakesADiscoveryFrameAndEmptiesTheBinding) {
    // next_id is set again after the explicit inserts, so the frame that dissociation makes is 7
    // and its channels are 30 to 33, whatever the inserts did to the counters.
    frames.next_id = 7;
    add_frame(3,
              {{"frame_type", "mirel"},
               {"model", "5"},
               {"name", "Stage left"},
               {"device_id", "0000002a:0000001f"},
               {"module_class", "5"},
               {"synced", "true"},
               {"mon_frame_status", "2"}},
              11, 4, "0000002a:0000001f");
    frames.next_id = 7;
    channels.next_id = 30;
    add(sweeps, 5, {{"channel_id", "11"}, {"points", "a"}});
    take_messages();

    // Returns 0 on success, as association does.
    ASSERT_EQ(orv::dissociate_frame(3, service), 0);

    const orv::model discovered = frames.get(7);
    EXPECT_EQ(discovered.get_string("__origin__"), "discovery");
    EXPECT_EQ(discovered.get_string("synced"), "false");
    EXPECT_EQ(discovered.get_string("channels"), "30 31 32 33");
    EXPECT_EQ(discovered.get_string("device_id"), "0000002a:0000001f");
    EXPECT_EQ(discovered.get_string("model"), "5");
    // The monitoring status moves to the new discovery frame, while on the design frame it is
    // emptied.
    EXPECT_EQ(discovered.get_string("mon_frame_status"), "2");
    for (int c = 30; c <= 33; ++c) {
        EXPECT_EQ(channels.get(c).get_string("frame_id"), "7");
        // Channels record synced as "0", whereas the frame records "false".
        EXPECT_EQ(channels.get(c).get_string("synced"), "0");
        EXPECT_EQ(channels.get(c).get_string("device_id"), "0000002a:0000001f");
    }

    const orv::model design = frames.get(3);
    EXPECT_EQ(design.get_string("name"), "Stage left");
    EXPECT_EQ(design.get_string("channels"), "11 12 13 14");
    // Every binding and monitoring attribute of the design frame must compare equal to empty,
    // while its name and channel list stay.
    for (const char *key :
         {"device_id", "serial_number", "module_class", "synced", "server_address",
          "mon_network_status", "mon_dirty_status", "mon_frame_status", "mon_frame_reason",
          "mon_chs_signal_status", "mon_chs_signal_reason", "mon_chs_load_reason",
          "mon_chs_load_status", "mon_chs_amp_reason", "mon_chs_amp_status", "temperature_psm",
          "temperature_slot"})
        EXPECT_TRUE(design.equals(key, "")) << key;
    for (int c = 11; c <= 14; ++c)
        for (const char *key :
             {"device_id", "synced", "mon_network_status", "mon_frame_status", "mon_frame_reason",
              "mon_amp_reason", "mon_amp_status", "mon_signal_status", "mon_signal_reason",
              "mon_load_reason", "mon_load_status", "temperature"})
            EXPECT_TRUE(channels.get(c).equals(key, "")) << c << " " << key;

    // The measurement follows the binding from design channel 11 to the new channel 30.
    EXPECT_FALSE(sweeps.contains(5));
    const std::vector<orv::model> moved = sweeps.find_all("channel_id", "30");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].get_string("points"), "a");
    EXPECT_EQ(sigupdates(), 1);
}

TEST_F(FrameAssociation, DissociatingAnUnboundFrameStillMakesADiscoveryFrame) {
    // With no binding, dissociation still adds a discovery frame with four new channels: two
    // frames and eight channels in all.
    add_frame(1, {{"frame_type", "mirel"}, {"model", "5"}}, 1, 4);
    ASSERT_EQ(orv::dissociate_frame(1, service), 0);
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(channels.size(), 8u);
}

TEST_F(FrameAssociation, DissociationWithAMissingChannelChangesNothing) {
    add_frame(1, {{"frame_type", "mirel"}, {"model", "5"}, {"device_id", "d"}}, 1, 4, "d");
    // With channel 3 gone, frame 1's list names a missing row; dissociation then refuses with 1
    // and leaves every row as it was. An unknown frame id such as 42 is refused the same way.
    channels.erase(3);
    const std::vector<orv::model> before = snapshot();
    EXPECT_EQ(orv::dissociate_frame(1, service), 1);
    EXPECT_TRUE(same_rows(before, snapshot()));
    EXPECT_EQ(orv::dissociate_frame(42, service), 1);
}

TEST_F(FrameAssociation, AssociationAndDissociationRoundTrip) {
    add_pair("mirel");
    ASSERT_EQ(orv::associate_frames(1, 2, service), 0);
    ASSERT_EQ(orv::dissociate_frame(1, service), 0);
    // Exactly one frame holds the device after the round trip, and it is not frame 1.
    const std::vector<orv::model> bound = frames.find_all("device_id", "0000002a:0000001f");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_NE(bound[0].id, 1);
    // The design frame can take the device back.
    orv::model design_model(1);
    // Model 5 is written back onto frame 1 so that it matches the discovered frame's model for the
    // next association.
    design_model.set("model", "5");
    frames.update(design_model);
    EXPECT_EQ(orv::associate_frames(1, bound[0].id, service), 0);
    EXPECT_EQ(frames.get(1).get_string("device_id"), "0000002a:0000001f");
    // Association consumes the discovered frame, leaving only frame 1.
    EXPECT_EQ(frames.size(), 1u);
}

} // namespace
