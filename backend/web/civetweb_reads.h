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
// with its upgrade request. civetweb stops reading once it has a whole head,
// so a read of the connection after that, before the connection became a
// page, was someone else's (a request body thrown away): what it took never
// reached civetweb's frame reader, the heads followed would be out of step
// with those civetweb reads, and the page is refused. Other threads, other
// sockets and peeks read as they would without it.
//
// That rests on how civetweb 1.15 reads (with recv, on the worker that
// called init_connection, into its request buffer, up to where a head ends,
// one request a connection), which a library update could change without a
// build error: pages are served only with that version, and only while
// civetweb's recv is this process's (page_reads_refusal).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct mg_connection;

namespace orv {

// civetweb's request buffer (its max_request_size, set to this): it reads no
// more than this before it has found the end of a request head.
inline constexpr std::size_t civetweb_request_buffer = 16384;

// The civetweb whose reads were examined for the above.
inline constexpr std::string_view civetweb_version_examined = "1.15";

// Why civetweb's reads of a page cannot be followed in this process, or ""
// when they can: civetweb is the version examined, and the recv it calls is
// this process's. Worked out once.
const std::string &page_reads_refusal();
// The same for a civetweb of `version` whose recv is bound to `civetweb_recv`
// (nullptr when it calls none).
std::string page_reads_refusal(std::string_view version, const void *civetweb_recv);

// civetweb's init_connection callback, on the worker that serves the new
// connection: it notes what it reads from here on.
int note_connection_reads(const mg_connection *connection, void **connection_data);

// From the connect handler of a page, on its worker: from now on the
// connection's reads are the page's frames, starting with what civetweb read
// already behind the upgrade request. `refuse` is called once, on the same
// worker, when a frame announces more than `max_payload` bytes; the page's
// reads then end as at the end of its stream (its reading side is shut).
// "" when the frames are followed; else why they cannot be (what civetweb
// read cannot be told, or someone else read past the head), and nothing is
// watched.
std::string watch_page_frames(std::uint64_t max_payload,
                              std::function<void(std::uint64_t announced)> refuse);

// From the page's close handler, on the same worker: `refuse` is called no
// more.
void stop_watching_page_frames();

} // namespace orv
