#pragma once
// Reading a frame's whole state from its amplifier into fresh rows: the
// `get` request, and the reads that the monitoring shares.
//
// The reads fill rows by channel number 0..3; callers make sure the frame has
// its four channel rows. A value the device answers but that cannot be turned
// into a model text (a word its lookup does not list) is logged and left out,
// like a value the device did not answer.
#include "backend/model/model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv::amp {
class device;
struct param_descriptor;
} // namespace orv::amp

namespace orv {

class api;
class unanswered_watch;

// Holds `device_mutex`, reads the frame of the request (`frame_id`,
// `channels`, `device_id`) and, when everything needed was read, hands the
// rows back marked `synced` "true".
std::uint32_t get_frame(const std::shared_ptr<amp::device> &device, const model &request,
                        api &service);

// Every read of a frame, in order: labels, model, power, mute, bridging,
// routing, Mirel labels, capabilities, monitor status (when powered), all
// parameters. Fails on the first failing name, model, power or parameter
// list read; the others only leave their keys out. With `stop` (a monitor
// pass) it also ends with 13 at the first read the amplifier leaves
// unanswered.
std::uint32_t read_frame_info(amp::device &device, model &frame, std::vector<model> &channels,
                              unanswered_watch *stop = nullptr);

std::uint32_t get_labels(amp::device &device, model &frame, std::vector<model> &channels);
// The dictionary versions and the pilot-tone flags. Only what was read: the
// support flag once the table build has read the model, the version and
// its flag when a version read answered (else 1).
std::uint32_t read_capabilities(amp::device &device, model &frame, std::vector<model> &channels);
std::uint32_t read_mute(amp::device &device, std::vector<model> &channels);
std::uint32_t read_bridging(amp::device &device, model &frame, std::vector<model> &channels);
std::uint32_t read_routing(amp::device &device, std::vector<model> &channels);
// With the device's read cache on throughout. A parameter that fails to read
// or convert only leaves its key out; a device that counts as offline, or has
// lost its link (is_connected false), before or after any read ends the read
// with 13, and so, with `stop` (a monitor pass), does the first parameter the
// amplifier leaves unanswered; with `stop`, the first parameter that fails to
// read for another reason ends it with that read's code.
std::uint32_t read_params(amp::device &device, const std::vector<amp::param_descriptor> &params,
                          model &frame, std::vector<model> &channels,
                          unanswered_watch *stop = nullptr);

// The text under `key` on the frame (scope 0) or on the channel row at
// `channel`; a channel the rows do not have is skipped.
void set_addressed_attr(const std::string &key, int scope, int channel, model &frame,
                        std::vector<model> &channels, const std::string &text);

} // namespace orv
