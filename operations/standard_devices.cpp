#include "operations/device_makers.h"

namespace orv {

// The Mirel and Tesira device classes join here; until then no device is
// made and no amplifier is found.
device_makers standard_device_makers() {
    return {};
}

} // namespace orv
