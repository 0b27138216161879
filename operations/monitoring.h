#pragma once
// One monitor pass over one associated frame: the amplifier's status levels
// and reasons per frame and channel, its power, mute and live parameters, and
// its firmware check. Rows reach the transactor only when something changed,
// so a quiet amplifier costs no table update, no notification and no save.
// A pass ends at the first read the amplifier leaves unanswered: from there
// it counts as offline and its rows say so, every level unknown.
#include "backend/model/model.h"
#include "backend/service/monitoring_pace.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orv::amp {
class device;
}

namespace orv {

class api;

// One pass for the frame of a monitor request (`frame_id`, `channels`,
// `device_id`). 0: the pass ran, whatever the amplifier answered, or it was
// left out because another operation holds the amplifier's `device_mutex`
// (its rows then stay as they are); 0xFFFFFFFF: the amplifier is offline and
// was tried less than 15 s ago; 1: the frame or one of its channels is gone,
// was rebound, or is not a frame of four channels.
std::uint32_t fetch_monitor_data(const std::shared_ptr<amp::device> &device, const model &request,
                                 api &service);

// Runs one operation of a request on an amplifier (a frame read or write, a
// calibration, a setting) and answers its code. When the operation fails
// because the amplifier left an exchange unanswered, the amplifier counts as
// offline from there, and its frame's rows (the request's `frame_id`, else
// every frame bound to its `device_id`) turn "offline" with every level
// unknown at once, as a monitor pass that found it silent leaves them: the
// monitoring tries it again only at its offline retry, and until then its
// rows would keep the levels it had.
std::uint32_t run_showing_silence(const std::shared_ptr<amp::device> &device, const model &request,
                                  api &service, const std::function<std::uint32_t()> &operation);

// The rows of a frame no amplifier has answered for (yet): "offline", every
// level unknown, the frame's on its channels too, and the aggregates that
// follow from them. `frame` and `channels` hold only what is written.
void set_rows_unanswered(model &frame, std::vector<model> &channels);

// Sets the device's old-firmware flag (and tells the pages once) when its
// dictionary is older than supported and it is reachable; clears it when the
// dictionary is recent enough.
void check_firmware(amp::device &device, api &service);

} // namespace orv
