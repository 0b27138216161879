#pragma once
// How many descriptors the backend holds at once. At start it raises its
// soft open-file limit to the hard one (a desktop session starts programs at
// 1024) and sizes the process's descriptor budget: the device sockets
// (a Mirel exchange's socket, a Tesira connection) share what the limit
// leaves once the web server, the files, the log and what is already open
// have their part, so no save and no page request fails for want of one.
#include <cstddef>

namespace orv {

// Descriptors kept for the files and the rest of the process beside the web
// server: a save (its folder and temporary file), a project save or export,
// a configuration or example read, the log, the pid file, the control port's
// listener and connection, process queries, interface lists, the body pace
// watcher's look at the process's descriptors. A few at a time each; this
// leaves room to spare.
inline constexpr std::size_t file_descriptor_reserve = 64;

// Connections that stay open (Tesira amplifiers) leave at least this share
// of the device places, and never fewer than `exchange_places_kept`, to the
// exchanges that open a socket each (Mirel amplifiers).
inline constexpr std::size_t exchange_share_divisor = 4;
inline constexpr std::size_t exchange_places_kept = 64;
// The fewest places device sockets get, however low the limit.
inline constexpr std::size_t fewest_device_places = 16;

// Raises the limit, sizes descriptor_budget::process() and logs both.
void bound_open_descriptors();

// Logs the most device sockets held at once and how many gave up, at the stop.
void log_descriptor_use();

} // namespace orv
