#pragma once
// The device registry: one device object per frame bound to an amplifier
// (`device_id` set), kept under the service object and rebuilt from `frames`
// as a whole. Every request on a frame's amplifier gets its device through
// find_frame_device.
//
// Locks: the registry's rebuild_mutex, then its mutex, then one table lock.
// No rebuild runs with model_mutex held (a configuration load rebuilds once
// it has let it go). Devices are made, logged in and asked for their
// firmware outside every table lock and outside the registry's mutex; the
// new set is swapped in at the end, so a lookup never waits for an
// amplifier: during a rebuild it gets the old object. Operations through an
// old object may still run after the swap; every object made for one key
// shares one `device_mutex`, so they take turns with those through the new.
//
// A frame request is handed only a device made for its frame's current
// binding (find_frame_device): a load replaces the tables first and the
// devices after, and until then the registry still holds the devices of the
// old bindings, which must not be talked to.
#include "backend/model/model.h"
#include "backend/service/monitoring_pace.h"
#include "backend/service/registered_devices.h"

#include <memory>
#include <string>

namespace orv::amp {
class device;
}

namespace orv {

class api;

// 0 with `out` set to the device registered under `key`; 1 when there is
// none (`out` is left alone).
unsigned find_device(api &service, const std::string &key, std::shared_ptr<amp::device> &out);

// What a frame row binds its device to beyond its key: the server of a
// Tesira frame, the module class of any other ("1" when it has none). A
// device is registered with the binding of the frame it was made for.
struct device_binding {
    std::string server_address;
    std::string module_class;
    bool operator==(const device_binding &) const = default;
};
device_binding binding_of(const model &frame);

// The device registered under `frame`'s `device_id` when it was made for the
// frame's binding as `frame` holds it; null otherwise. Never waits.
std::shared_ptr<amp::device> find_bound_device(api &service, const model &frame);

// True when `frame` (a stored row) has left the binding `device` was made
// for: its key's device was made for another binding, or is another object
// (made anew since). What `device` read then speaks of an amplifier that no
// longer serves the frame. False when nothing is registered under its key.
bool rebound_elsewhere(api &service, const model &frame,
                       const std::shared_ptr<amp::device> &device);

enum class frame_device {
    found,      // `out` serves the frame
    rebuilding, // the devices are being rebuilt (or waited for in vain)
    not_served, // no device serves the frame, and no rebuild is owed (logged)
};

// What a request does while the devices are being rebuilt.
enum class rebuild_wait {
    skip, // answer `rebuilding` at once
    wait, // wait for the rebuild (at most rebuild_wait_limit), then look again
};

// The device for a device-bound request: the frame of its `frame_id` (or,
// when it names none, the first frame bound to its `device_id`) must be bound
// to its `device_id`, and the device registered under that key must have
// been made for the frame's current binding. While a load's rebuild is owed
// or running, a frame may find its old binding's device or none: then the
// request skips or waits as `wait` says, and is never handed that device.
// The frame row is copied before the registry is asked (no table lock is
// held while its mutex is taken).
frame_device find_frame_device(api &service, const model &request, rebuild_wait wait,
                               std::shared_ptr<amp::device> &out);

// Rebuilds the registry from the bound frames: a Tesira device for frame
// type "tesira", a Mirel device otherwise. New devices are offered the stored
// logins and checked for too old a firmware; once the new set is in place the
// pages hear "login_required" when any device still asks for a login, and
// "old_fw_detected" when any was flagged (each once per rebuild). With
// `keep_offline_marks`, devices that were offline stay marked so. A second frame
// bound to a key already taken keeps its frame but gets no device (the
// collision is logged, and its requests find no device); so does a frame
// whose binding forms no device. Ends with update_mirel_device_interfaces.
// Never called with model_mutex held. Whoever changes the frames' bindings
// and then calls it holds a binding_change from before the change until
// after this rebuild, so that frame requests in between wait for the
// devices rather than fail (and none waits in vain when the rebuild never
// comes).
void generate_devices(api &service, bool keep_offline_marks);

// After a change of a few frames' bindings (api::remake_devices): their rows
// read as not yet answered ("offline", every level unknown; queued to the
// transactor, behind whatever passes of the old binding handed over before),
// then the devices of the keys the change touched are made anew as a rebuild
// makes them (each key goes to the first frame bound to it, in table order),
// and swapped in for the old ones, which let go of what they hold once the
// operations still running through them end; a key no frame holds any more
// loses its device. The other devices stay as they are. Never called with
// model_mutex held; the caller's binding_change settles the change when it
// ends after this.
void remake_frame_devices(api &service, const rebound_frames &rebound);

// Refreshes the interface settings and, when any bound Mirel frame exists,
// makes the selected interface the one Mirel exchanges go out on.
void update_mirel_device_interfaces(api &service);

// From now on, when the Mirel exchanges follow their interface to a new
// address (the old one gone from the host), settings row 1 keeps the new one
// as its `selected_interface`, as the discovery settings route would.
// nullptr stops that; call it so before the service goes.
void keep_followed_interface(api *service);

} // namespace orv
