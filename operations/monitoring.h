#pragma once
// One monitor pass over one associated frame: the amplifier's status levels
// and reasons per frame and channel, its power, mute and live parameters, and
// its firmware check. Rows reach the transactor only when something changed,
// so a quiet amplifier costs no table update, no notification and no save.
#include "backend/model/model.h"

#include <cstdint>
#include <memory>

namespace orv::amp {
class device;
}

namespace orv {

class api;

// An offline amplifier is tried again only this long after its last access,
// instead of waiting for its time-outs on every pass.
constexpr std::int64_t offline_retry_interval_ms = 15000;

// One pass for the frame of a monitor request (`frame_id`, `channels`,
// `device_id`). 0: the pass ran, whatever the amplifier answered, or it was
// left out because another operation holds the amplifier's `device_mutex`
// (its rows then stay as they are); 0xFFFFFFFF: the amplifier is offline and
// was tried less than 15 s ago; 1: the frame or one of its channels is gone,
// was rebound, or is not a frame of four channels.
std::uint32_t fetch_monitor_data(const std::shared_ptr<amp::device> &device, const model &request,
                                 api &service);

// Sets the device's old-firmware flag (and tells the pages once) when its
// dictionary is older than supported and it is reachable; clears it when the
// dictionary is recent enough.
void check_firmware(amp::device &device, api &service);

} // namespace orv
