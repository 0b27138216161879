// The device registry rebuilt from the bound frames, with fake devices.
#include "backend/model/model_json.h"
#include "operations/device_logins.h"
#include "operations/device_registry.h"
#include "operations/frame_association.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <thread>

namespace {

using tovo_test::fake_device;

// Test fixture over the registry fixture. Its helpers read the registry and change frame bindings
// the way a page would, so each test can rebuild with generate_devices and then look at what was
// made.
class DeviceRegistry : public tovo_test::registry_fixture {
protected:
    // find_device answers 0 when the key has a device. Any other answer becomes nullptr here, so
    // tests can compare straight against fakes.made_for, which also gives nullptr when nothing was
    // made.
    std::shared_ptr<orv::amp::device> find(const std::string &key) {
        std::shared_ptr<orv::amp::device> device;
        return orv::find_device(service, key, device) == 0 ? device : nullptr;
    }
    // Only the id and the two binding fields are sent through update, so the change names nothing
    // else of the frame.
    void bind(int frame, const char *device_id, const char *module_class) {
        orv::model change(frame);
        change.set("device_id", device_id);
        change.set("module_class", module_class);
        frames.update(change);
    }
    // The whole row is read, stripped of device_id and written back with replace, so the frame
    // ends with no device_id field at all rather than an empty one.
    void unbind(int frame) {
        orv::model row = frames.get(frame);
        row.erase("device_id");
        frames.replace(row);
    }
};

// An operation in flight on a device: another thread holds the device's lock
// until the operation is dropped.
class operation_in_flight {
public:
    // Returns only once the helper thread holds device_mutex: the thread signals held_ after
    // locking, and the constructor waits on it, so the caller can count on the lock being taken.
    // The thread then blocks on release_ and gives the lock up when its lock_guard leaves scope.
    explicit operation_in_flight(std::shared_ptr<orv::amp::device> device)
        : thread_([this, device = std::move(device)] {
              std::lock_guard lock(device->device_mutex);
              held_.set_value();
              // Blocks with the lock held until the destructor sets release_.
              release_.get_future().wait();
          }) {
        held_.get_future().wait();
    }
    // Setting release_ lets the thread leave its wait and drop the lock. join waits for that, so
    // once the object is gone the old device's mutex is free again.
    ~operation_in_flight() {
        release_.set_value();
        thread_.join();
    }

private:
    // Declared before thread_, so both promises are built before the initializer starts the thread
    // that uses them; members are initialized in declaration order.
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// Probes without blocking. A failed try_lock means another thread holds the mutex; a success is
// undone at once, so the probe leaves the lock as it found it.
bool lock_is_free(orv::amp::device &device) {
    if (!device.device_mutex.try_lock())
        return false;
    device.device_mutex.unlock();
    return true;
}

// Seven frames give five devices. Frames 6 and 7 are skipped, one having no device_id and one an
// empty one. A missing module class is made as "1", and a missing or empty frame_type falls back
// to Mirel with a warning naming the frame id. The fakes record each make as its family, then the
// device name and class (Mirel) or the server and tag (Tesira).
TEST_F(DeviceRegistry, OneDevicePerBoundFrameOfItsFamily) {
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}, {"module_class", "5"}});
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002b:0000001f"}}); // class "1"
    add_frame({{"device_id", "0000002c:0000001f"}, {"module_class", "2"}});   // no type: Mirel
    add_frame({{"frame_type", ""}, {"device_id", "0000002d:0000001f"}});      // empty type: Mirel
    add_frame(
        {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.10"}});
    add_frame({{"frame_type", "mirel"}, {"name", "design"}});
    add_frame({{"frame_type", "mirel"}, {"device_id", ""}});
    tovo_test::log_capture log;

    orv::generate_devices(service, false);

    EXPECT_EQ(fakes.made.size(), 5u);
    for (const char *made :
         {"mirel 0000002a:0000001f 5", "mirel 0000002b:0000001f 1", "mirel 0000002c:0000001f 2",
          "mirel 0000002d:0000001f 1", "tesira 198.51.100.10 Amp1"}) {
        EXPECT_NE(fakes.made_for(made), nullptr) << made;
    }
    EXPECT_EQ(find("0000002a:0000001f"), fakes.made_for("mirel 0000002a:0000001f 5"));
    EXPECT_EQ(find("Amp1"), fakes.made_for("tesira 198.51.100.10 Amp1"));
    // Frames 3 and 4 are the third and fourth add_frame calls, the ones with no frame_type or an
    // empty one.
    EXPECT_TRUE(log.contains("warn: associated frame did not have frame type, frame id: 3"));
    EXPECT_TRUE(log.contains("warn: associated frame did not have frame type, frame id: 4"));

    // On a miss, find_device answers 1 and leaves the out-parameter holding what the caller put
    // in, checked here by pointer identity.
    std::shared_ptr<orv::amp::device> untouched = std::make_shared<fake_device>();
    const auto before = untouched;
    EXPECT_EQ(orv::find_device(service, "nobody", untouched), 1u);
    EXPECT_EQ(untouched, before);
}

// Each case starts from an empty frame table and made list, then adds one bad binding and one good
// Mirel frame. The bad one must be logged and skipped, while the good one still gets a device.
TEST_F(DeviceRegistry, BindingsThatFormNoDeviceAreSkippedAndTheRestGoOn) {
    struct skipped {
        const char *name;
        attributes frame;
        const char *logged;
    };
    const skipped cases[] = {
        {"a Mirel name that is no device name",
         {{"frame_type", "mirel"}, {"device_id", "garbage"}},
         "names no Mirel device"},
        {"a module class that is no number",
         {{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}, {"module_class", "x"}},
         "names no Mirel device"},
        {"a Tesira tag with a quote",
         {{"frame_type", "tesira"},
          {"device_id", "A\" set x"},
          {"server_address", "198.51.100.10"}},
         "cannot go into a command"},
        {"a Tesira tag that is not UTF-8",
         {{"frame_type", "tesira"}, {"device_id", "A\xff"}, {"server_address", "198.51.100.10"}},
         "cannot go into a command"},
        {"a Tesira server that is no address",
         {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "evil.example"}},
         "is no IPv4 address"},
    };
    for (const skipped &c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        fakes.made.clear();
        add_frame(c.frame);
        add_frame({{"frame_type", "mirel"}, {"device_id", "0000000a:0000000b"}});
        tovo_test::log_capture log;
        orv::generate_devices(service, false);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_NE(find("0000000a:0000000b"), nullptr);
        // Exactly one device means the bad frame left nothing behind in the registry.
        EXPECT_EQ(service.devices.devices.size(), 1u);
    }
}

// Both frames use the key Amp1. The first one added keeps it, the second is not made at all, and
// the log names frame 2 as the one that collided.
TEST_F(DeviceRegistry, TheFirstFrameKeepsAKeyThatTwoFramesUse) {
    add_frame(
        {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.10"}});
    add_frame(
        {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.11"}});
    tovo_test::log_capture log;
    orv::generate_devices(service, false);
    EXPECT_EQ(find("Amp1"), fakes.made_for("tesira 198.51.100.10 Amp1"));
    EXPECT_EQ(fakes.made_for("tesira 198.51.100.11 Amp1"), nullptr);
    EXPECT_TRUE(log.contains("Device key collision: frame 2"));
}

// A rebuild with true keeps the offline mark, and the kept device is then neither flagged nor
// announced for its firmware. A later rebuild with false leaves the device no longer marked
// offline.
TEST_F(DeviceRegistry, OfflineMarksSurviveOnlyWhenKept) {
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    orv::generate_devices(service, false);
    find("0000002a:0000001f")->set_offline();
    fakes.version = 6.0f; // would be flagged if it were read

    orv::generate_devices(service, true);
    const auto kept = find("0000002a:0000001f");
    EXPECT_TRUE(kept->is_offline());
    EXPECT_FALSE(kept->is_old_fw_detected());
    EXPECT_EQ(count(take_messages(), "old_fw_detected"), 0);

    orv::generate_devices(service, false);
    EXPECT_FALSE(find("0000002a:0000001f")->is_offline());
}

// A project prepared elsewhere, whose amplifiers are all absent here: each
// costs the rebuild the time-outs of its first exchange, side by side with
// many others, and nothing more.
TEST_F(DeviceRegistry, AbsentAmplifiersAreMadeSideBySideAndAskedNothingMore) {
    // The 600 names run up from 0000002a:00000100; with n = 599, 0x100 + 599 = 0x357, so the last
    // is 0000002a:00000357, well inside the 32-byte buffer. Each silent fake takes 100 ms to make:
    // one after another that is 60 s, while at 128 at once it is at least five rounds of about 0.5
    // s.
    constexpr int absent = 600;
    for (int n = 0; n < absent; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "0000002a:%08x", 0x100 + n);
        add_frame({{"frame_type", "mirel"}, {"device_id", name}, {"module_class", "5"}});
    }
    fakes.mirel_silent = true;
    fakes.mirel_make_delay = std::chrono::milliseconds(100);

    orv::generate_devices(service, false);

    ASSERT_EQ(fakes.made.size(), static_cast<std::size_t>(absent));
    // No table build or version read on any of them: a silent amplifier costs only its make.
    for (const auto &device : fakes.made) {
        EXPECT_EQ(device->table_builds, 0) << device->made_from;
        EXPECT_EQ(device->version_reads, 0) << device->made_from;
    }
    EXPECT_NE(find("0000002a:00000100"), nullptr);
    // More at once than the 16 that made 1,500 absent amplifiers take minutes,
    // and a bounded number of threads.
    EXPECT_GT(fakes.most_mirel_making.load(), 16);
    EXPECT_LE(fakes.most_mirel_making.load(), 128);
}

// Each case rebuilds with both Mirel devices on one fake version. 6.5 is flagged, while 7.0, NaN
// and 0.0 (a version never read) are not. Two flagged devices still give one old_fw_detected
// message per rebuild.
TEST_F(DeviceRegistry, OldFirmwareIsFlaggedAndAnnouncedOnce) {
    struct firmware_case {
        const char *name;
        float version;
        bool flagged;
    };
    const firmware_case cases[] = {
        {"below the minimum", 6.5f, true},
        {"at the minimum", 7.0f, false},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), false},
        {"never read", 0.0f, false},
    };
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002b:0000001f"}});
    for (const firmware_case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes.version = c.version;
        // Clears messages left from the previous case, so each count covers one rebuild.
        take_messages();
        orv::generate_devices(service, false);
        EXPECT_EQ(find("0000002a:0000001f")->is_old_fw_detected(), c.flagged);
        EXPECT_EQ(find("0000002b:0000001f")->is_old_fw_detected(), c.flagged);
        EXPECT_EQ(count(take_messages(), "old_fw_detected"), c.flagged ? 1 : 0);
    }
}

TEST_F(DeviceRegistry, StoredLoginsGoOnlyToTheServerTheyWereEnteredFor) {
    fakes.servers["198.51.100.10"] = {"SYS1", "u", "pw-one"};
    fakes.servers["198.51.100.11"] = {"SYS1", "u", "pw-two"};
    add_frame(
        {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.10"}});
    add_frame(
        {{"frame_type", "tesira"}, {"device_id", "Amp2"}, {"server_address", "198.51.100.11"}});
    orv::model stored;
    stored.set("name", "SYS1");
    stored.set("login", "u");
    stored.set("pass", "pw-one");
    stored.set("server_address", "198.51.100.10");
    service.logins.insert(stored);
    fakes.tesira_version = 18.0f; // old, but checked only once logged in

    orv::generate_devices(service, false);

    const auto first = std::static_pointer_cast<fake_device>(find("Amp1"));
    const auto second = std::static_pointer_cast<fake_device>(find("Amp2"));
    EXPECT_TRUE(first->is_connected());
    EXPECT_EQ(first->table_builds, 1); // what it could not read before the login
    EXPECT_TRUE(first->is_old_fw_detected());
    EXPECT_TRUE(second->logins_given.empty());
    EXPECT_FALSE(second->is_old_fw_detected());
    EXPECT_EQ(second->version_reads, 0);
    EXPECT_EQ(second->table_builds, 0);
    const std::vector<std::string> messages = take_messages();
    EXPECT_EQ(count(messages, "login_required"), 1);
    EXPECT_EQ(count(messages, "old_fw_detected"), 1);
}

// With only a Tesira frame bound, the interface address is logged but set on nothing. Once a Mirel
// frame is bound, the same call sets it once.
TEST_F(DeviceRegistry, TheMirelInterfaceIsSetOnlyWhenAMirelFrameIsBound) {
    interfaces = {{"tovo0", "198.51.100.1"}};
    add_frame(
        {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.10"}});
    tovo_test::log_capture log;
    orv::update_mirel_device_interfaces(service);
    EXPECT_TRUE(fakes.interfaces_set.empty());
    EXPECT_TRUE(log.contains("Updating Mirel devices interface to: \"198.51.100.1\""));

    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    orv::update_mirel_device_interfaces(service);
    EXPECT_EQ(fakes.interfaces_set, std::vector<std::string>{"198.51.100.1"});
}

// The wrapped maker runs during the rebuild. Finding the old object there shows that a lookup does
// not wait on the rebuild and still gets the registry's previous contents until the rebuild ends.
TEST_F(DeviceRegistry, ALookupDuringARebuildIsNotHeldUpByTheDevices) {
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    orv::generate_devices(service, false);
    const auto old_device = find("0000002a:0000001f");
    // A maker that looks the registry up while the rebuild makes devices:
    // it must neither deadlock nor see a half-built registry.
    orv::device_makers makers = fakes.makers();
    std::shared_ptr<orv::amp::device> seen;
    // The init-capture copies the original maker before it is replaced, so the wrapper calls the
    // fake maker and not itself.
    makers.make_mirel = [&, inner = makers.make_mirel](const std::string &name,
                                                       const std::string &module_class) {
        seen = find("0000002a:0000001f");
        return inner(name, module_class);
    };
    // Installed for every make that follows in this test.
    orv::set_device_makers(makers);
    orv::generate_devices(service, false);
    EXPECT_EQ(seen, old_device);
    EXPECT_NE(find("0000002a:0000001f"), old_device);
}

// An operation_in_flight holds the old object's lock through each rebuild. The new object for the
// same key must report its lock taken until that operation ends, while the other amplifier's new
// object stays free. Every case rebuilds the other amplifier too, which gets a new object.
TEST_F(DeviceRegistry, ARebuiltDeviceWaitsForOperationsThroughTheObjectItReplaces) {
    // A rebuild makes new device objects while operations through the old
    // ones may still run: two objects of one amplifier must take turns.
    const int frame = add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002b:0000001f"}});
    struct rebuild_case {
        const char *name;
        std::function<void()> rebuild; // ends with the frame bound again
    };
    const rebuild_case cases[] = {
        {"the same binding", [&] { orv::generate_devices(service, false); }},
        {"twice over",
         [&] {
             orv::generate_devices(service, false);
             orv::generate_devices(service, true);
         }},
        {"unbound, then bound again",
         [&] {
             unbind(frame);
             orv::generate_devices(service, false);
             ASSERT_EQ(find("0000002a:0000001f"), nullptr);
             bind(frame, "0000002a:0000001f", "1");
             orv::generate_devices(service, false);
         }},
        {"another module class",
         [&] {
             bind(frame, "0000002a:0000001f", "7");
             orv::generate_devices(service, false);
         }},
    };
    // Builds the first objects, so the first case finds a device to hold.
    orv::generate_devices(service, false);
    for (const rebuild_case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto old_device = find("0000002a:0000001f");
        const auto other_amplifier = find("0000002b:0000001f");
        ASSERT_NE(old_device, nullptr);
        std::shared_ptr<orv::amp::device> rebuilt;
        {
            // The scope ends at the closing brace, destroying the holder and releasing the old
            // lock before the check that follows it.
            const operation_in_flight running(old_device);
            c.rebuild();
            rebuilt = find("0000002a:0000001f");
            ASSERT_NE(rebuilt, nullptr);
            EXPECT_NE(rebuilt, old_device);
            EXPECT_FALSE(lock_is_free(*rebuilt));
            // Another amplifier's operations do not wait for it.
            EXPECT_TRUE(lock_is_free(*find("0000002b:0000001f")));
            EXPECT_NE(find("0000002b:0000001f"), other_amplifier);
        }
        // The same rebuilt object is free once the old operation is gone, so it waits on that
        // operation and nothing longer.
        EXPECT_TRUE(lock_is_free(*rebuilt));
    }
}

} // namespace

// Frames rebound one by one while the backend runs: only the keys a change
// touched get new devices, a key a deleted frame held goes to the frame that
// collided with it, an untouched frame keeps its device, a key no frame holds
// loses its device, and a rebound frame's rows read as not yet answered.
class DeviceRemake : public DeviceRegistry {
protected:
    // A frame with four channels (id*10+1..4) and a status an answering
    // amplifier left.
    int add_monitored_frame(int id, attributes values) {
        // Channel ids run from id*10+1 to id*10+4 and are listed space-separated: frame 3 gets
        // channels 31 to 34 and the list "31 32 33 34". Each channel starts with mon_amp_status
        // "0".
        std::string list;
        for (int c = 1; c <= 4; ++c) {
            orv::model channel(id * 10 + c);
            channel.set("frame_id", std::to_string(id));
            channel.set("mon_amp_status", "0");
            channels.insert(channel);
            list += (c > 1 ? " " : "") + std::to_string(channel.id);
        }
        orv::model row(id);
        for (const auto &[name, text] : values)
            row.set(name, text);
        row.set("channels", list);
        // Online and "0" stand for an answering amplifier, so reads_unanswered can see a rebind
        // turn them to offline and "3".
        row.set("mon_network_status", "online");
        row.set("mon_frame_status", "0");
        frames.insert(row);
        return id;
    }
    // Changes frame `id` (or deletes it, `change` null) as a page would, and
    // remakes what the change touched.
    void rebind(int id, const orv::model *change) {
        // The frame is read before the change, so note gets both the old and the new row; for a
        // deletion the new side is null.
        const orv::model before = frames.get(id);
        orv::rebound_frames rebound;
        // Made on the registry before the frame changes, and lives until remake_frame_devices
        // returns.
        const orv::binding_change announced(service.devices);
        if (change) {
            frames.update(*change);
            const orv::model after = frames.get(id);
            rebound.note(id, &before, &after);
        } else {
            frames.erase(id);
            rebound.note(id, &before, nullptr);
        }
        orv::remake_frame_devices(service, rebound);
    }
    // Applies what was queued for the transactor, then reads frame `id`.
    bool reads_unanswered(int id) {
        // Pops at most as many updates as were queued on entry, and stops early if a pop fails, so
        // updates queued while applying are left for later.
        for (std::size_t n = service.transaction_queue.size(); n > 0; --n) {
            orv::table_update update;
            if (!service.transaction_queue.pop(update))
                break;
            service.apply_transaction(std::move(update), true);
        }
        // Only the frame and its first channel, id*10+1, are checked.
        const orv::model frame = frames.get(id);
        const orv::model channel = channels.get(id * 10 + 1);
        return frame.equals("mon_network_status", "offline") &&
               frame.equals("mon_frame_status", "3") &&
               channel.equals("mon_network_status", "offline") &&
               channel.equals("mon_amp_status", "3");
    }
};

// Frames 1 and 2 collide on Amp1 and frame 1 keeps it; frame 3 holds Amp2 and frame 4 the Mirel
// key.
TEST_F(DeviceRemake, OnlyTheKeysAChangeTouchedGetNewDevices) {
    add_monitored_frame(
        1, {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.10"}});
    add_monitored_frame(
        2, {{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", "198.51.100.11"}});
    add_monitored_frame(
        3, {{"frame_type", "tesira"}, {"device_id", "Amp2"}, {"server_address", "198.51.100.10"}});
    add_monitored_frame(
        4, {{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}, {"module_class", "5"}});
    orv::generate_devices(service, false);
    const auto mirel = find("0000002a:0000001f");
    const auto first_amp1 = find("Amp1");
    ASSERT_NE(mirel, nullptr);
    ASSERT_EQ(first_amp1, fakes.made_for("tesira 198.51.100.10 Amp1"));

    // Moving frame 3 to a new server remakes only Amp2. Amp1 and the Mirel device keep their
    // objects, frame 3's rows are reset, and frame 1 still reads online.
    orv::model moved(3);
    moved.set("server_address", "198.51.100.12");
    rebind(3, &moved);
    EXPECT_EQ(find("Amp2"), fakes.made_for("tesira 198.51.100.12 Amp2"));
    EXPECT_EQ(find("Amp1"), first_amp1);
    EXPECT_EQ(find("0000002a:0000001f"), mirel);
    EXPECT_TRUE(reads_unanswered(3)) << orv::row_log_text(frames.get(3));
    EXPECT_TRUE(frames.get(1).equals("mon_network_status", "online"));

    // The frame that lost the collision takes the key its first holder left.
    rebind(1, nullptr);
    EXPECT_EQ(find("Amp1"), fakes.made_for("tesira 198.51.100.11 Amp1"));

    // Unbound: the key keeps no device of the old binding.
    orv::model unbound(4);
    // An empty device_id unbinds the frame.
    unbound.set("device_id", "");
    rebind(4, &unbound);
    EXPECT_EQ(find("0000002a:0000001f"), nullptr);

    // A module class of its own is a binding of its own.
    add_monitored_frame(
        5, {{"frame_type", "mirel"}, {"device_id", "0000002b:0000001f"}, {"module_class", "5"}});
    // A full rebuild, so frame 5 has a device before its class changes.
    orv::generate_devices(service, false);
    orv::model reclassed(5);
    reclassed.set("module_class", "6");
    // The class goes from 5 to 6 under the same device name. The key gets a device made with class
    // 6, and frame 5 reads unanswered.
    rebind(5, &reclassed);
    EXPECT_EQ(find("0000002b:0000001f"), fakes.made_for("mirel 0000002b:0000001f 6"));
    EXPECT_TRUE(reads_unanswered(5)) << orv::row_log_text(frames.get(5));
}

// An association gives the design frame the discovered amplifier's device,
// made anew for it, and its rows wait for the amplifier's answer.
TEST_F(DeviceRemake, AnAssociatedFrameGetsItsDeviceMadeAnew) {
    // associate_frames remakes devices through this hook, which here points at the same remake the
    // rebind helper calls.
    orv::service_hooks hooks = service.hooks();
    hooks.remake_devices = orv::remake_frame_devices;
    service.set_hooks(hooks);
    // Frame 1 is a design frame with no device; frame 2 is the discovered amplifier bound to
    // 0000002a:0000001f.
    add_monitored_frame(1, {{"frame_type", "mirel"}, {"model", "5"}});
    add_monitored_frame(2, {{"frame_type", "mirel"},
                            {"model", "5"},
                            {"device_id", "0000002a:0000001f"},
                            {"module_class", "5"}});
    orv::generate_devices(service, false);
    const auto discovered = find("0000002a:0000001f");
    ASSERT_NE(discovered, nullptr);

    // associate_frames answers 0 on success. Afterwards the key has a new object rather than the
    // discovered frame's, and frame 1's rows read unanswered.
    ASSERT_EQ(orv::associate_frames(1, 2, service), 0);
    const auto associated = find("0000002a:0000001f");
    EXPECT_NE(associated, nullptr);
    EXPECT_NE(associated, discovered);
    EXPECT_TRUE(reads_unanswered(1)) << orv::row_log_text(frames.get(1));
}
