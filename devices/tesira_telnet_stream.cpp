/*
 * Reads one telnet connection into a single buffer. fill receives into it, next_raw hands out raw
 * bytes, next_byte strips IAC sequences through skip_command, and peek_byte holds back one data
 * byte for the next next_byte. fill either makes one blocking receive bounded by the socket's
 * limit or polls and then receives without waiting. send_all never blocks. With no descriptor
 * attached, every read and send fails.
 */
#include "devices/tesira_telnet_stream.h"

#include "common/reply_heard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace orv {

namespace {

constexpr size_t kReceiveSize = 4096;

// Leaves the socket blocking with the receive limit kBlockingReceive; false
// (and the socket as it was) when either cannot be set.
bool use_blocking_receive(int fd) {
    // The flags are read first and the limit is set before O_NONBLOCK is cleared, so a failure at
    // either of the first two steps changes nothing; 100 ms becomes tv_sec 0 and tv_usec 100000.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(
        tesira_telnet_stream::kBlockingReceive);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return false;
    return (flags & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Verbs that carry an option byte: WILL, WONT, DO, DONT.
bool is_option_verb(uint8_t verb) {
    return verb >= 0xFB && verb <= 0xFE;
}

// The smaller of `wait` and the time to `deadline`, never negative, since poll takes a negative
// time-out as no limit. With 30 ms to the deadline and a 100 ms wait it gives 30; past the
// deadline it gives 0.
int remaining_ms(std::chrono::milliseconds wait, tesira_telnet_stream::clock::time_point deadline) {
    const auto now = tesira_telnet_stream::clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    left = std::min(left, wait);
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

void tesira_telnet_stream::attach(int fd) {
    fd_ = fd;
    buffer_.clear();
    position_ = 0;
    has_peeked_ = false;
    blocking_receive_ = fd >= 0 && use_blocking_receive(fd);
}

tesira_telnet_stream::read_status tesira_telnet_stream::fill(std::chrono::milliseconds wait,
                                                             clock::time_point deadline) {
    if (fd_ < 0)
        return read_status::failed;
    const auto now = clock::now();
    if (now >= deadline)
        return read_status::timed_out;
    const auto end = std::min(deadline, now + wait);
    char chunk[kReceiveSize];
    // With the 100 ms limit and 5 ms slack, a window of 95 ms or more takes one blocking receive,
    // which may run a few ms past its end; a 50 ms window polls.
    if (blocking_receive_ && end - now >= kBlockingReceive - kBlockingReceiveSlack) {
        const long n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            append(chunk, static_cast<size_t>(n));
            return read_status::ok;
        }
        // EINTR, a signal cutting the receive short, also falls through to the poll; only a closed
        // connection or another error ends the read here.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            last_receive_result_ = n;
            last_errno_ = n < 0 ? errno : 0;
            return n == 0 ? read_status::closed : read_status::failed;
        }
        // The socket's own limit has passed: the rest of a longer wait is polled.
    }
    const int left = remaining_ms(wait, end);
    // A window already used up skips the poll and counts as a time-out. A negative poll result
    // becomes a receive result of -1 below.
    const int ready = left == 0 ? 0 : CSocket::WaitReadable(fd_, left);
    if (ready == 0) {
        last_receive_result_ = 0;
        last_errno_ = ETIMEDOUT;
        return read_status::timed_out;
    }
    const long n = ready < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
        last_receive_result_ = n;
        last_errno_ = n < 0 ? errno : 0;
        // Readiness that brings no data counts as a time-out, not a failure, so the caller may
        // wait again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return read_status::timed_out;
        return n == 0 ? read_status::closed : read_status::failed;
    }
    append(chunk, static_cast<size_t>(n));
    return read_status::ok;
}

tesira_telnet_stream::read_status tesira_telnet_stream::fill_without_waiting() {
    if (fd_ < 0)
        return read_status::failed;
    char chunk[kReceiveSize];
    const long n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // A receive that would wait returns before the recorded result is touched, so
    // last_receive_result and last_errno keep the last real failure.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return read_status::timed_out;
    if (n <= 0) {
        last_receive_result_ = n;
        last_errno_ = n < 0 ? errno : 0;
        return n == 0 ? read_status::closed : read_status::failed;
    }
    append(chunk, static_cast<size_t>(n));
    return read_status::ok;
}

void tesira_telnet_stream::append(const char *bytes, size_t count) {
    // The server answers: whatever runs this read is not waiting out a silence.
    reply_heard();
    bytes_received_ += count;
    // Once every buffered byte is consumed the buffer starts over, so a long connection does not
    // grow it; unread bytes stay ahead of the new ones.
    if (position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
    }
    buffer_.append(bytes, count);
}

tesira_telnet_stream::read_status tesira_telnet_stream::next_raw(uint8_t &byte,
                                                                 std::chrono::milliseconds wait,
                                                                 clock::time_point deadline) {
    // Only a drained buffer is refilled, and fill returns ok only after appending at least one
    // byte, so the index below is in range.
    if (position_ == buffer_.size()) {
        const read_status s = fill(wait, deadline);
        if (s != read_status::ok)
            return s;
    }
    byte = static_cast<uint8_t>(buffer_[position_++]);
    return read_status::ok;
}

tesira_telnet_stream::read_status tesira_telnet_stream::skip_command(uint8_t verb,
                                                                     std::chrono::milliseconds wait,
                                                                     clock::time_point deadline) {
    // IAC and the verb have been read; what follows depends on the verb.
    read_status s = read_status::ok;
    if (is_option_verb(verb)) {
        uint8_t option = 0;
        s = next_raw(option, wait, deadline);
        if (s != read_status::ok)
            return s;
        // Every option request gets WONT with its own option byte: option 1 gives the bytes FF FC
        // 01. The send is bounded by `wait`, not by `deadline`.
        const std::string refusal{static_cast<char>(kIac), static_cast<char>(kWont),
                                  static_cast<char>(option)};
        if (!send_all(refusal, wait))
            return read_status::failed;
        if (on_refusal_)
            on_refusal_(verb, option);
        return read_status::ok;
    }
    if (verb == kSubnegotiationBegin) {
        // Skip to IAC SE; an IAC IAC inside is an escaped data byte.
        bool after_iac = false;
        // after_iac flips back on a doubled IAC: in IAC IAC SE the second IAC clears it, so that
        // SE is data and the scan goes on.
        for (size_t n = 0; n < kMaxSubnegotiation; ++n) {
            uint8_t b = 0;
            s = next_raw(b, wait, deadline);
            if (s != read_status::ok)
                return s;
            if (after_iac && b == kSubnegotiationEnd)
                return read_status::ok;
            after_iac = !after_iac && b == kIac;
        }
        return read_status::failed;
    }
    // Two-byte commands (NOP, GA, ...) carry nothing for us.
    return read_status::ok;
}

tesira_telnet_stream::read_status tesira_telnet_stream::next_byte(uint8_t &byte,
                                                                  std::chrono::milliseconds wait,
                                                                  clock::time_point deadline) {
    if (has_peeked_) {
        has_peeked_ = false;
        byte = peeked_;
        return read_status::ok;
    }
    // `<=` allows one pass more than kMaxCommandsInARow. A data byte after 256 commands is still
    // returned; the 257th command in a row ends the loop.
    for (size_t commands = 0; commands <= kMaxCommandsInARow; ++commands) {
        read_status s = next_raw(byte, wait, deadline);
        if (s != read_status::ok)
            return s;
        if (byte != kIac)
            return read_status::ok;
        uint8_t verb = 0;
        s = next_raw(verb, wait, deadline);
        if (s != read_status::ok)
            return s;
        // `byte` already holds 0xFF from the first IAC, so it is returned as data.
        if (verb == kIac) // IAC IAC is the data byte 0xFF
            return read_status::ok;
        s = skip_command(verb, wait, deadline);
        if (s != read_status::ok)
            return s;
    }
    // A server that only ever negotiates is not going to say anything.
    return read_status::failed;
}

tesira_telnet_stream::read_status tesira_telnet_stream::peek_byte(uint8_t &byte,
                                                                  std::chrono::milliseconds wait,
                                                                  clock::time_point deadline) {
    // Stripping happens once, in next_byte: a peek takes the byte and then holds it, so repeated
    // peeks give the same byte until next_byte takes it.
    const read_status s = next_byte(byte, wait, deadline);
    if (s == read_status::ok) {
        has_peeked_ = true;
        peeked_ = byte;
    }
    return s;
}

bool tesira_telnet_stream::has_buffered_data() {
    return has_peeked_ || position_ < buffer_.size();
}

tesira_telnet_stream::read_status tesira_telnet_stream::await_data(std::chrono::milliseconds wait,
                                                                   clock::time_point deadline) {
    if (has_buffered_data())
        return read_status::ok;
    return fill(wait, deadline);
}

tesira_telnet_stream::read_status tesira_telnet_stream::take_ready(std::string &out, size_t limit) {
    // `limit` bounds the whole size of `out`: with 10 bytes already in it and a limit of 16, at
    // most 6 are added.
    while (out.size() < limit) {
        if (!has_buffered_data()) {
            // One receive that does not wait: this runs before every command,
            // and nearly always finds nothing.
            const read_status s = fill_without_waiting();
            if (s == read_status::timed_out)
                return read_status::ok;
            if (s != read_status::ok)
                return s;
        }
        uint8_t byte = 0;
        // Buffered data bytes come back at once; the wait matters only when the buffer ends inside
        // an IAC sequence.
        const read_status s = next_byte(byte, kRestOfSequence, clock::now() + kRestOfSequence);
        if (s == read_status::timed_out) // only telnet commands were waiting
            return read_status::ok;
        if (s != read_status::ok)
            return s;
        out.push_back(static_cast<char>(byte));
    }
    return read_status::ok;
}

bool tesira_telnet_stream::send_all(const std::string &bytes, std::chrono::milliseconds wait) {
    if (fd_ < 0)
        return false;
    // One deadline covers the whole string, so partial sends and the polls between them share
    // `wait`.
    const auto deadline = clock::now() + wait;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Never blocking: the wait for room is the poll below, bounded.
        const long n =
            ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd p{fd_, POLLOUT, 0};
        const int left = remaining_ms(wait, deadline);
        // A poll that times out or is interrupted loops back to send. The next pass then finds no
        // time left and gives up unless that send goes through.
        if (left == 0 || (poll(&p, 1, left) < 0 && errno != EINTR))
            return false;
    }
    return true;
}

} // namespace orv
