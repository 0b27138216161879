#pragma once
// What a Tesira instance tag may hold. Tags reach us from design files, the
// page and the configuration, are stored as texts of the project and go
// quoted, as they are, into every command for the amplifier block: one check
// serves the importer, the association and the client alike, so that a tag
// that can be bound can also be sent, and the other way round.
#include <string_view>

namespace orv {

// True for text the project can store (valid UTF-8 of characters XML 1.0
// carries: no NUL, no control character but tab, line feed and carriage
// return) that cannot change a command: no double quote (it would end the
// quoted tag), no CR or LF (they would end the line) and no DEL. A tab or a
// blank is kept; the empty tag is sent bare.
bool is_usable_instance_tag(std::string_view tag);

} // namespace orv
