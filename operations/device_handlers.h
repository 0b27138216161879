#pragma once
// The request handlers of work on one amplifier and of the Tesira exchange.
// Each reads its request's attributes, runs one operation and sets `status`
// "done" (result 0) or "fail"; a missing or malformed attribute, or a device
// that is not registered, fails the request without touching a device. A
// reset or power switch holds the device's `device_mutex`, as every write to
// an amplifier does: it waits for a get, put or calibration on it to end.
#include "backend/model/model.h"

namespace orv {

class api;

// {device_id, frame_id}: resets the amplifier's settings; then its channels
// get `last_calibrated` "none" and the frame `synced` "false" (queued).
void handle_factory_reset(model &request, api &service);
// {frame_id, device_id, with}: waits (about 10 s) for one of the candidate
// Mirel amplifiers to be selected on its front panel, then associates it;
// fails instead when a load replaced the project meanwhile.
void handle_assoc_select(model &request, api &service);
// {device_id, frame_id, channel_id, calibration_type}: pilot-tone calibration
// ("ptg2", also when absent) or, for any other text, an impedance sweep.
void handle_calibrate(model &request, api &service);
// {device_id, power_status}.
void handle_set_power_status(model &request, api &service);
// {output_path}: "fail" when the file was not written.
void handle_export_tesira(model &request, api &service);
// {input_path}; the pages hear "sigupdate" whatever the outcome.
void handle_import_tesira(model &request, api &service);
// {server_address, instance_tag}; the pages hear "sigupdate".
void handle_assoc_tesira(model &request, api &service);
// {device_id, frame_id, channel_id, enable}: switches the channel's pilot
// tones and analyser on ("1") or off ("0").
void handle_put_lms(model &request, api &service);

} // namespace orv
