#pragma once
// The device registry's state, kept by the service object: the device of
// each associated frame by `device_id`, and whether a rebuild is owed. The
// operations that fill and read it are in operations/device_registry.h.
#include "backend/model/model.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orv::amp {
class device;
}

namespace orv {

// One device of an associated frame, with what it was made for beyond the
// frame's key: a Tesira device's server (stored logins go only to it), a
// Mirel device's module class. A frame request is handed the device only
// while its frame is bound to the same.
struct registered_device {
    std::shared_ptr<amp::device> device;
    std::string server_address; // empty for a Mirel device
    std::string module_class;   // empty for a Tesira device
};

// What a frame row binds a device to: its key (`device_id`, empty when it is
// bound to none) and, beyond the key, the server of a Tesira frame or the
// module class of any other ("1" when it has none).
struct frame_binding {
    std::string key;
    std::string server_address; // empty for a Mirel frame
    std::string module_class;   // empty for a Tesira frame
    bool operator==(const frame_binding &) const = default;
};
frame_binding frame_binding_of(const model &frame);

// What a change of some frames' bindings touched: the frames whose binding
// changed (bound now, or no longer, or gone), and every device key they were
// or are bound to. Only the devices of those keys are made anew.
struct rebound_frames {
    std::set<int> frames;
    std::set<std::string> keys;
    bool empty() const { return keys.empty(); }
    // Frame `id` as it was (`before`) and as it is (`after`); null for a row
    // that was not there or is gone. Noted when its binding changed.
    void note(int id, const model *before, const model *after);
};

// The devices of associated frames, by `device_id`. `mutex` guards
// `devices` and the change counts for single steps only (a lookup, a swap, a
// copy); `rebuild_mutex` keeps rebuilds one at a time, is taken before
// `mutex` and guards `objects_made`.
struct device_registry {
    std::mutex rebuild_mutex;
    std::mutex mutex;
    // Notified (under `mutex`) when a new set is in place or the service
    // stops: frame requests whose device is being rebuilt wait for it.
    std::condition_variable set_replaced;
    std::map<std::string, registered_device> devices;
    // Every device object made for a key that may still be in use (an
    // operation keeps the object it looked up after a rebuild replaced it),
    // held weakly: a new object for the key shares their lock.
    std::map<std::string, std::vector<std::weak_ptr<amp::device>>> objects_made;
    // Binding changes (a load, an import, a discovery) counted before they
    // reach the tables, and how many of them the set in place was made
    // after (or were withdrawn): while the two differ a rebuild is owed, and
    // a frame whose device does not serve it yet waits for that rebuild
    // instead of failing.
    std::uint64_t changes_announced = 0;
    std::uint64_t changes_built = 0;
    // Changes withdrawn while an earlier one was still owed.
    std::set<std::uint64_t> changes_withdrawn;

    // Before the frames' bindings change; the rebuild that follows settles
    // it. Answers the change's number. Announce through binding_change,
    // which withdraws a change no rebuild followed.
    std::uint64_t announce_binding_change();
    // The change is over on its own: withdrawn (it will see no rebuild), or
    // made good by the remaking of its own frames' devices. Nothing waits for
    // it any more; the changes announced before it stay owed. A change a
    // rebuild has settled stays settled.
    void finish_binding_change(std::uint64_t change);
    std::uint64_t announced_changes();
    // Swaps `made` in as the new set, made after `announced` changes; `made`
    // receives the old set.
    void replace_set(std::map<std::string, registered_device> &made, std::uint64_t announced);
    // The set in place stays, and counts as made after `announced` changes.
    void settle(std::uint64_t announced);
    // Puts `made` in the place of the entries of its keys, and takes out the
    // entries of `gone`; `made` receives what it replaced, and so do `gone`'s
    // keys (their old entries). Settles nothing: the binding_change of the
    // remaking does, when it ends.
    void replace_entries(std::map<std::string, registered_device> &made,
                         std::map<std::string, registered_device> &gone);
    // Wakes every waiting lookup (the service stops).
    void wake_waiters();

private:
    // Under `mutex`: counts the withdrawn changes that follow the settled
    // ones as settled too.
    void skip_withdrawn();
};

// A binding change announced for as long as it lives, from before the
// tables change until after the rebuild that follows. When it ends without
// that rebuild (something threw on the way), it is withdrawn, so that no
// frame request waits for a rebuild that never comes. A change of a few
// frames (a page's edit, an association) is followed by the remaking of
// those frames' devices alone: its end, after that, makes it good.
class binding_change {
public:
    explicit binding_change(device_registry &registry);
    ~binding_change();
    binding_change(const binding_change &) = delete;
    binding_change &operator=(const binding_change &) = delete;

private:
    device_registry &registry_;
    const std::uint64_t change_;
};

} // namespace orv
