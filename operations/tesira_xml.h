#pragma once
// Exchanging the project with Tesira designs: the Tesira frames exported as a
// "System" document, amplifier blocks of a design file (or of a server asked
// directly) bound to frames.
//
// Paths come from the user through the page, so both ends check them: they
// must be absolute; an import reads only a regular file of sane size; an
// export writes only into a folder that exists, never into the backend's
// folder or its data folder (not even through links, nor through a link
// switched while it writes: it would replace the project or the program),
// never over a link or anything but a regular file, and replaces its file
// atomically, so a failed export never leaves a half-written one.
#include "backend/model/model.h"
#include "backend/model/xml_files.h"
#include "backend/service/registered_devices.h"

#include <optional>
#include <string>
#include <vector>

namespace orv {

class api;
class generic_model;

// What binding blocks leaves to its caller: the "get" requests of the new
// frames, and the binding change announced when the blocks went into the
// tables, which lasts until the caller's rebuild of the devices (none when
// nothing was bound).
struct tesira_binding {
    std::vector<model> requests;
    std::optional<binding_change> change;
};

// The export tree: its only child is "System", holding one "Frame" per row of
// `frames` whose `frame_type` is "tesira", in table order. Rows with missing
// or malformed texts still export (empty texts, no `model` attribute for a
// code outside 3..8, empty channel entries for ids with no row).
xml_tree generate_tesira_xml(const generic_model &frames, const generic_model &channels);

// Writes the export document to `path`. False (logged) when the path is
// refused or the file was not written.
bool export_tesira_xml(api &service, const std::string &path);

// Binds every amplifier block of the design file at `path` to a frame, saves,
// rebuilds the device registry and schedules a "get" for each new frame.
// 0 on success; 1 when the path is refused or the file is not a well-formed
// block list, or any block holds a tag, address or name that cannot be
// stored or sent, or the backend stops before the last block is bound, and
// then nothing at all is bound.
int import_tesira_xml(api &service, const std::string &path);

// The import up to the save: reads and checks the whole file, binds its
// blocks (each name looked up once, in an index of the frames' names) and
// fills `binding`. The blocks are bound aside and go into the tables in one
// step at the end, so the result is 0 with every block bound, or 1 with
// nothing bound: also when the backend stops meanwhile (it looks for the
// stop between blocks).
int bind_design_blocks(api &service, const std::string &path, tesira_binding &binding);

// Copies the frame's binding (`device_id`, frame type "tesira", `synced` when
// the frame has one) onto each of its channel rows that exists.
void propagate_tesira_frame(api &service, const model &frame);

// Binds one amplifier block: the first frame named `amp_name` is rebound, or a
// new discovery frame with four channels is made with a "get" request for
// it in `binding`. Writes straight into the tables; the caller saves,
// rebuilds the devices and tells the pages. False, with nothing bound, when
// an id the new rows took was given to another row meanwhile.
bool associate_tesira_amp(api &service, const std::string &amp_name,
                          const std::vector<std::string> &channel_names,
                          const std::string &instance_tag, const std::string &server_address,
                          tesira_binding &binding);

// Asks the server for the block's amplifier and channel names (falling back
// to the instance tag and "1".."4" when it does not answer) and binds it as
// above. 0, or 1 when the tag could not go into a command or the address is
// not a dotted IPv4 address (nothing is contacted or bound then), or when
// nothing could be bound.
int assoc_tesira_server(api &service, const std::string &server_address,
                        const std::string &instance_tag);

} // namespace orv
