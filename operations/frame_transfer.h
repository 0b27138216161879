#pragma once
// Writing a frame of the project to its amplifier: the whole frame (`put`),
// the keys a page changed (`put_diffs`) and one channel's mute (`set_mute`).
//
// Each holds the device's `device_mutex` while it talks to the device, so a
// write never interleaves with a frame read, a monitor pass or another write
// (a Mirel multi-value write reads the command's values first and writes them
// back: two unguarded writes could undo each other). Outside input that does
// not parse, a frame without four channels and a value the device cannot
// convert end the operation with code 1; nothing leaves it as an exception.
#include "backend/model/model.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orv::amp {
class device;
}

namespace orv {

class api;

// The request attributes that name the request, never a key to write.
bool is_diff_skip_key(const std::string &key);

// Mirel devices: sets `mod_label`, `dsp_label` and `routed_name` on the four
// channel rows. Other devices: 1, nothing set.
std::uint32_t read_device_labels(amp::device &device, std::vector<model> &channels);

// Writes every writable parameter, the channel names and the frame name;
// on success hands back `synced` "true" (and the Mirel labels) for the frame
// and its channels.
std::uint32_t put_frame(const std::shared_ptr<amp::device> &device, const model &request,
                        api &service);

// Writes the request's keys to the matching writable parameters (of the one
// channel `channel_id` names, or of every channel that has the key).
std::uint32_t write_diffs(const std::shared_ptr<amp::device> &device, const model &request,
                          api &service);

// Mutes (`mute` 1) or unmutes one channel, named by `channel_id`.
std::uint32_t set_channel_mute(const std::shared_ptr<amp::device> &device, const model &request,
                               api &service);

} // namespace orv
