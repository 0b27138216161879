#pragma once
// Binding a designed frame to a discovered amplifier, and undoing it.
//
// Both check everything they read before they write anything, change rows in
// place only through the attributes they mean to change, and run one at a
// time. They answer 0 on success and 1 when refused or when a row is
// missing, with the tables left as they were.
//
// Both take model_mutex, which every load holds (the caller must not hold
// it). For a request, the check that no load has replaced the project since
// the request was made and the change are one step under it: once a load
// has come, the frames the request names by id are gone, whatever frames
// carry those ids now, and it changes nothing (logged). Without a request
// they change the project open now.
#include "backend/model/model.h"

#include <functional>

namespace orv {

class api;

// Gives the frame `frame_id` (and its first four channels) the device binding
// of the frame `with`, moves the load measurements of with's channels over,
// and removes `with` with its channels. The frame's device is then made
// anew for its binding (api::remake_devices, once model_mutex is let go), and
// its rows read as not yet answered until the amplifier answers. Both frames must differ, have the
// same `frame_type` and `model` and list at least four channels; `with` must
// be bound, and a Tesira binding must carry an instance tag that can go into
// a command (no quote, no control character).
int associate_frames(int frame_id, int with, api &service, const model *request = nullptr);

// Moves the frame's binding, with copies of its channels and their
// measurements, into a new frame of origin "discovery", and empties the
// binding and monitoring state of the frame and its channels.
int dissociate_frame(int frame_id, api &service, const model *request = nullptr);

// Test seam: runs under model_mutex once an association or dissociation for
// a request has found that no load came after it, before it changes anything.
void set_after_load_check(std::function<void()> hook);

} // namespace orv
