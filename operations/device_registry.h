#pragma once
// The device registry: one device object per frame bound to an amplifier
// (`device_id` set), kept under the service object and rebuilt from `frames`
// as a whole. Every device operation reaches its amplifier through
// find_device.
//
// Locks: model_mutex (held by configuration loads), then the registry's
// rebuild_mutex, then its mutex, then one table lock. Devices are made,
// logged in and asked for their firmware outside every table lock and
// outside the registry's mutex; the new set is swapped in at the end, so a
// lookup never waits for an amplifier.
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

// Rebuilds the registry from the bound frames: a Tesira device for frame
// type "tesira", a Mirel device otherwise. New devices are offered the stored
// logins and checked for too old a firmware; once the new set is in place the
// pages hear "login_required" when any device still asks for a login, and
// "old_fw_detected" when any was flagged (each once per rebuild). With `keep_offline_marks`,
// devices that were offline stay marked so. A second frame bound to a key already taken keeps its
// frame but gets no device (the collision is logged); so does a frame whose binding forms no
// device. Ends with update_mirel_device_interfaces.
void generate_devices(api &service, bool keep_offline_marks);

// Refreshes the interface settings and, when any bound Mirel frame exists,
// makes the selected interface the one Mirel exchanges go out on.
void update_mirel_device_interfaces(api &service);

} // namespace orv
