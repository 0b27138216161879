#pragma once
// What civetweb's workers read from their connections, seen as they read it.
//
// civetweb reads a websocket frame whole, into memory of the size its head
// announces (up to 2 GiB), before it calls the page's data handler, and
// offers no call in between: a page that announced 1 GiB made the backend
// take 1 GiB as fast as it sent it. So the process's `recv` passes through
// civetweb_reads.cpp, which hands every byte it returns on a page's socket to
// websocket_frame_heads first; a frame that announces too much ends the
// page's reads before any of its payload is taken.
//
// A worker notes what it reads from its connection's start (civetweb's
// init_connection), because civetweb may read a page's first frames together
// with its upgrade request; the note stops at civetweb's request buffer and
// is kept only while the connect handler may still want it. Other threads,
// and other sockets, read as they would without it.
#include <cstdint>
#include <functional>

struct mg_connection;

namespace orv {

// civetweb's init_connection callback, on the worker that serves the new
// connection: it notes what it reads from here on.
int note_connection_reads(const mg_connection *connection, void **connection_data);

// From the connect handler of a page, on its worker: from now on the
// connection's reads are the page's frames, starting with what civetweb read
// already behind the upgrade request. `refuse` is called once, on the same
// worker, when a frame announces more than `max_payload` bytes; the page's
// reads then end as at the end of its stream (its reading side is shut).
// False when what civetweb read cannot be told (nothing is watched then).
bool watch_page_frames(std::uint64_t max_payload,
                       std::function<void(std::uint64_t announced)> refuse);

// From the page's close handler, on the same worker: `refuse` is called no
// more.
void stop_watching_page_frames();

} // namespace orv
