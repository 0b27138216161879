#pragma once
// Binding a designed frame to a discovered amplifier, and undoing it.
//
// Both check everything they read before they write anything, change rows in
// place only through the attributes they mean to change, and run one at a
// time. They answer 0 on success and 1 when refused or when a row is
// missing, with the tables left as they were.
#include "backend/model/model.h"

namespace orv {

class api;

// False, logged, when a load has replaced the project since `request` was
// made: the frames it names by id are gone, whatever frames carry those ids
// now. An association or dissociation a page asked for before a load (and a
// front-panel selection that waited through one) changes nothing then.
bool request_frames_open(const model &request, api &service);

// Gives the frame `frame_id` (and its first four channels) the device binding
// of the frame `with`, moves the load measurements of with's channels over,
// and removes `with` with its channels. Both frames must differ, have the
// same `frame_type` and `model` and list at least four channels; `with` must
// be bound, and a Tesira binding must carry an instance tag that can go into
// a command (no quote, no control character).
int associate_frames(int frame_id, int with, api &service);

// Moves the frame's binding, with copies of its channels and their
// measurements, into a new frame of origin "discovery", and empties the
// binding and monitoring state of the frame and its channels.
int dissociate_frame(int frame_id, api &service);

} // namespace orv
