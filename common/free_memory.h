#pragma once
// Handing memory the program has freed back to the system.

namespace orv {

// glibc keeps what threads free in their own arenas, to serve their next
// allocations; a thread that once held a whole project while parsing it keeps
// that much resident for good, and with several threads taking turns at it
// each keeps its own. Called after work of that size (a configuration load),
// this returns the free pages of every arena; what is still in use stays.
void give_back_free_memory();

} // namespace orv
