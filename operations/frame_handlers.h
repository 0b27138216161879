#pragma once
// The request handlers of the frame operations: they find the device the
// request names, run one operation and set `status` "done" for 0 and "fail"
// otherwise.
#include "backend/model/model.h"

namespace orv {

class api;

// `get_monitor`, `get` and `put` frame requests (a successful `get` also
// tells the pages "sigupdate").
void handle_frame_io(model &request, api &service);
void handle_put_diffs(model &request, api &service);
void handle_set_mute(model &request, api &service);

} // namespace orv
