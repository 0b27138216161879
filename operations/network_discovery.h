#pragma once
// Discovery: the amplifiers that answer on the selected interface become
// frames of origin "discovery" with four channels each.
#include <string>

namespace orv {

class api;

// Chooses the interface (`override_address` when given, else the stored
// choice; an exact address match wins, anything else becomes the closest
// address), makes it the Mirel interface, runs discovery_to_frames and
// rebuilds the device registry. True when new frames were made.
bool refresh_network(api &service, const std::string &override_address);

// Runs a discovery: a new frame with four channels for each amplifier that no
// frame is bound to yet, the module class updated on a Mirel frame that is.
// The configuration is saved in every case, and the pages are told when
// frames changed. True when new frames were made.
bool discovery_to_frames(api &service);

} // namespace orv
