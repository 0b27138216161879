#include "tests/driver/simulated_amplifier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/network_namespace.h"

namespace tovo_test {
namespace {

constexpr uint16_t kPort = 6016;
constexpr uint16_t kAck = 2, kDiscovery = 4, kDiscoveryReply = 5, kHbx = 701, kR36 = 702;

uint16_t u16(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A reply header: our id as source, the asker's source id as destination,
// the asker's sequence number.
std::vector<uint8_t> reply_header(const SimulatedAmplifier &a, const ReceivedDatagram &request,
                                  size_t size, uint16_t type) {
    std::vector<uint8_t> b(size, 0);
    put32(b, 0, a.word0);
    put32(b, 4, a.word1);
    put32(b, 8, u32(request.bytes, 0));
    put32(b, 12, u32(request.bytes, 4));
    put16(b, 16, a.module_class);
    put16(b, 18, u16(request.bytes, 16));
    put16(b, 20, static_cast<uint16_t>(size));
    put16(b, 22, type);
    put32(b, 24, u32(request.bytes, 24));
    return b;
}

std::vector<uint8_t> ack(const SimulatedAmplifier &a, const ReceivedDatagram &r, int32_t code,
                         size_t size = 32) {
    std::vector<uint8_t> b = reply_header(a, r, std::max<size_t>(size, 28), kAck);
    b.resize(size);
    if (size >= 32)
        put32(b, 28, static_cast<uint32_t>(code));
    return b;
}

std::vector<uint8_t> hbx_reply(const SimulatedAmplifier &a, const ReceivedDatagram &r,
                               const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> b = reply_header(a, r, 152, kHbx);
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), 119), b.begin() + 28);
    return b;
}

// Fletcher sum2 modulo 255 over the packet's wire bytes, the checksum byte
// taken as 0.
uint8_t packet_checksum(const uint8_t *packet, size_t words) {
    unsigned s1 = 0, s2 = 0;
    for (size_t i = 0; i < 4 * words; ++i) {
        s1 = (s1 + (i == 0 ? 0 : packet[i])) % 255;
        s2 = (s2 + s1) % 255;
    }
    return static_cast<uint8_t>(s2);
}

// An R36 reply datagram around packet bytes (checksum filled in here).
std::vector<uint8_t> r36_reply(const SimulatedAmplifier &a, const ReceivedDatagram &r,
                               std::vector<uint8_t> packet) {
    packet[1] = static_cast<uint8_t>(packet.size() / 4);
    packet[0] = packet_checksum(packet.data(), packet.size() / 4);
    std::vector<uint8_t> b = reply_header(a, r, 280, kR36);
    std::copy(packet.begin(), packet.end(), b.begin() + 28);
    return b;
}

std::string text_of(const std::vector<uint8_t> &b, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < std::min(to, b.size()) && b[i] != 0; ++i)
        text += static_cast<char>(b[i]);
    return text;
}

std::vector<uint8_t> as_bytes(const std::string &text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> answer_hbx(SimulatedAmplifier &a, const ReceivedDatagram &r) {
    const std::string text = r.hbx_text();
    if (!text.empty() && text.back() == '!')
        return ack(a, r, -2);
    const auto query = text.find('?');
    const auto setting = text.find('=');
    if (query != std::string::npos && (setting == std::string::npos || query < setting)) {
        if (auto bin = a.binary_replies.find(text); bin != a.binary_replies.end())
            return hbx_reply(a, r, bin->second);
        if (auto reply = a.text_replies.find(text); reply != a.text_replies.end())
            return hbx_reply(a, r, as_bytes(reply->second));
        return ack(a, r, -6); // "Bad parameter"
    }
    if (setting == std::string::npos)
        return ack(a, r, -4); // "Invalid packet"
    const std::string name = text.substr(0, setting);
    std::string rest = text.substr(setting + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    // "Dev.Pwr.Mute=3 1" sets the reply of "Dev.Pwr.Mute?3"; "Dev.Power=1" that
    // of "Dev.Power?".
    const auto blank = rest.find(' ');
    if (blank != std::string::npos) {
        const std::string indexed = name + "?" + rest.substr(0, blank);
        if (a.text_replies.count(indexed)) {
            std::string value = rest.substr(blank + 1);
            value.erase(0, value.find_first_not_of(' '));
            a.text_replies[indexed] = value;
            return ack(a, r, -2);
        }
    }
    a.text_replies[name + "?"] = rest;
    return ack(a, r, -2);
}

std::vector<uint8_t> fault_packet(uint8_t code) {
    return {0, 2, 0, 15, code, 0, 0, 0};
}

std::vector<uint8_t> answer_r36(SimulatedAmplifier &a, const ReceivedDatagram &r) {
    const auto &b = r.bytes;
    if (b.size() < 32)
        return r36_reply(a, r, fault_packet(4));
    const uint8_t *packet = b.data() + 28;
    const size_t words = packet[1];
    if (words == 0 || words > 61 || 28 + 4 * words > b.size())
        return r36_reply(a, r, fault_packet(4)); // "Slave received inv data length"
    if (packet_checksum(packet, words) != packet[0])
        return r36_reply(a, r, fault_packet(8)); // "Slave checksum"
    const uint8_t command = packet[3];
    const int index = packet[4] | packet[5] << 8;
    const int type = packet[6];
    const int count = packet[8];
    std::vector<uint8_t> out = {0, 0, 0, 0, packet[4], packet[5], packet[6], 0, 0, 0, 0, 0};
    if (command == 16) {
        out[3] = 17;
        auto block = a.blocks.find(type);
        const bool ok = block != a.blocks.end() && count <= 58 &&
                        static_cast<size_t>(index + count) <= block->second.size();
        out[8] = static_cast<uint8_t>(ok ? count : 0);
        out[9] = static_cast<uint8_t>(ok ? a.param_return_code : -10); // "Bad address"
        if (ok)
            for (int k = 0; k < count; ++k) {
                const uint32_t v = block->second[index + k];
                for (int i = 0; i < 4; ++i)
                    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        return r36_reply(a, r, out);
    }
    if (command == 18) {
        out[3] = 19;
        out[8] = static_cast<uint8_t>(count);
        auto &block = a.blocks[type];
        const int carried = std::min<int>(count, static_cast<int>(words) - 3);
        if (block.size() < static_cast<size_t>(index + carried))
            block.resize(index + carried);
        for (int k = 0; k < carried; ++k)
            block[index + k] = u32(b, 40 + 4 * k);
        out[9] = static_cast<uint8_t>(a.param_return_code);
        return r36_reply(a, r, out);
    }
    if (command == 34) {
        std::vector<uint8_t> monitor(4 * 61, 0);
        monitor[3] = 35;
        for (size_t k = 0; k < a.monitor_words.size(); ++k)
            for (int i = 0; i < 4; ++i)
                monitor[4 + 4 * k + i] = static_cast<uint8_t>(a.monitor_words[k] >> (8 * i));
        return r36_reply(a, r, monitor);
    }
    return r36_reply(a, r, fault_packet(6)); // "Slave received unknown command"
}

// Applies an amplifier's fault to the answer it would give.
std::vector<uint8_t> misbehave(const SimulatedAmplifier &a, const ReceivedDatagram &r,
                               std::vector<uint8_t> reply) {
    switch (a.behaviour.fault) {
    case ReplyFault::none:
    case ReplyFault::silent:
        return reply;
    case ReplyFault::ack_code:
        return ack(a, r, a.behaviour.ack_code);
    case ReplyFault::short_ack:
        return ack(a, r, -2, 30);
    case ReplyFault::wrong_type:
        if (r.type() == kHbx) {
            std::vector<uint8_t> packet(4 * 61, 0x41);
            packet[3] = 35;
            return r36_reply(a, r, packet);
        } else {
            std::vector<uint8_t> b = reply_header(a, r, 560, kHbx);
            std::fill(b.begin() + 28, b.end(), 'A');
            return b;
        }
    case ReplyFault::truncated_r36:
        if (u16(reply, 22) == kR36)
            reply.resize(28 + 4 * reply[29] - 4);
        return reply;
    case ReplyFault::oversized_count:
        if (u16(reply, 22) == kR36) {
            reply.resize(560, 0x5A);
            reply[29] = 255;
            reply[36] = 255;
        }
        return reply;
    case ReplyFault::short_hbx: {
        std::vector<uint8_t> b = reply_header(a, r, 30, kHbx);
        b[28] = 'X';
        b[29] = 'Y';
        return b;
    }
    case ReplyFault::oversized_hbx: {
        std::vector<uint8_t> b = reply_header(a, r, 560, kHbx);
        std::fill(b.begin() + 28, b.end(), 'B');
        return b;
    }
    }
    return reply;
}

std::vector<uint8_t> decoy_of(const SimulatedAmplifier &a, const std::vector<uint8_t> &reply) {
    std::vector<uint8_t> d = reply;
    if (u16(d, 22) == kHbx) {
        std::fill(d.begin() + 28, d.end(), 0);
        const std::string text = "decoy";
        std::copy(text.begin(), text.end(), d.begin() + 28);
    }
    switch (a.behaviour.decoy) {
    case Decoy::none:
        break;
    case Decoy::other_destination:
        put32(d, 8, u32(d, 8) ^ 0x1);
        break;
    case Decoy::other_sequence:
        put32(d, 24, u32(d, 24) + 1);
        break;
    case Decoy::type_700:
        put16(d, 22, 700);
        break;
    }
    return d;
}

// A datagram that matches the request (sequence number, destination) but is
// otherwise random, with lengths and length bytes near every boundary the
// driver checks.
std::vector<uint8_t> garbage_reply(const SimulatedAmplifier &a, const ReceivedDatagram &r,
                                   std::mt19937 &random) {
    static const uint16_t types[] = {kAck, kDiscoveryReply, 700, kHbx, kR36, kHbx, kR36};
    static const size_t sizes[] = {28,  29,  31,  32,  33,  100, 148, 151,
                                   152, 153, 276, 279, 280, 284, 559, 560};
    static const uint8_t length_bytes[] = {0, 1, 2, 3, 60, 61, 62, 63, 200, 255};
    const size_t size = sizes[random() % std::size(sizes)];
    std::vector<uint8_t> b =
        reply_header(a, r, std::max<size_t>(size, 28), types[random() % std::size(types)]);
    b.resize(size);
    for (size_t i = 28; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(random());
    if (b.size() > 29 && random() % 2)
        b[29] = length_bytes[random() % std::size(length_bytes)];
    return b;
}

} // namespace

uint16_t ReceivedDatagram::type() const {
    return bytes.size() >= 24 ? u16(bytes, 22) : 0;
}
uint32_t ReceivedDatagram::sequence() const {
    return bytes.size() >= 28 ? u32(bytes, 24) : 0;
}
std::string ReceivedDatagram::hbx_text() const {
    return text_of(bytes, 28, 152);
}

std::vector<uint8_t> little_endian_word(uint32_t word) {
    std::vector<uint8_t> b(4);
    put32(b, 0, word);
    return b;
}

SimulatedAmplifierPeer::SimulatedAmplifierPeer() {
    const std::string problem = isolation_problem();
    if (!problem.empty())
        throw std::runtime_error("simulated amplifier refuses to start: " + problem);
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    const int queue = 4 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (socket_ >= 0)
            close(socket_);
        throw std::runtime_error("simulated amplifier cannot bind 0.0.0.0:6016");
    }
    thread_ = std::thread([this] { run(); });
}

SimulatedAmplifierPeer::~SimulatedAmplifierPeer() {
    const char stop = 1;
    [[maybe_unused]] auto n = write(wake_[1], &stop, 1);
    thread_.join();
    close(socket_);
    close(wake_[0]);
    close(wake_[1]);
}

void SimulatedAmplifierPeer::add(const SimulatedAmplifier &amplifier) {
    std::lock_guard lock(mutex_);
    amplifiers_.push_back(amplifier);
}

std::vector<ReceivedDatagram> SimulatedAmplifierPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<ReceivedDatagram> SimulatedAmplifierPeer::received_of_type(uint16_t type) const {
    std::vector<ReceivedDatagram> result;
    for (auto &d : received())
        if (d.type() == type)
            result.push_back(d);
    return result;
}

void SimulatedAmplifierPeer::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

void SimulatedAmplifierPeer::set_recording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

void SimulatedAmplifierPeer::send_now(const std::vector<uint8_t> &bytes, uint32_t address,
                                      uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
}

void SimulatedAmplifierPeer::run() {
    using clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer(2048);
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) {
                const auto next = std::min_element(pending_.begin(), pending_.end(),
                                                   [](auto &x, auto &y) { return x.due < y.due; });
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(next->due - clock::now())
                        .count();
                timeout = static_cast<int>(std::max<long long>(left, 0)) + 1;
            }
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents)
            return;
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const long n = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                break;
            ReceivedDatagram d{{buffer.begin(), buffer.begin() + n},
                               ntohl(from.sin_addr.s_addr),
                               ntohs(from.sin_port),
                               clock::now()};
            handle(d);
        }
        std::vector<PendingReply> due;
        {
            std::lock_guard lock(mutex_);
            const auto now = clock::now();
            auto split = std::partition(pending_.begin(), pending_.end(),
                                        [&](auto &p) { return p.due > now; });
            due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
            pending_.erase(split, pending_.end());
        }
        for (auto &p : due)
            send_now(p.bytes, p.address, p.port);
    }
}

void SimulatedAmplifierPeer::handle(const ReceivedDatagram &d) {
    std::lock_guard lock(mutex_);
    if (recording_)
        received_.push_back(d);
    if (d.bytes.size() < 28)
        return;
    const uint16_t type = d.type();
    for (auto &a : amplifiers_) {
        std::vector<std::vector<uint8_t>> replies;
        if (type == kDiscovery) {
            if (a.behaviour.fault == ReplyFault::silent)
                continue;
            std::vector<uint8_t> reply = reply_header(
                a, d, std::max<size_t>(a.behaviour.discovery_reply_size, 28), kDiscoveryReply);
            if (reply.size() > 104)
                reply[104] = a.product_code;
            for (int i = 0; i < a.behaviour.discovery_replies; ++i)
                replies.push_back(reply);
        } else if (u32(d.bytes, 8) == a.word0 && u32(d.bytes, 12) == a.word1) {
            answer(a, d, replies);
        }
        for (auto &reply : replies) {
            if (a.behaviour.delay_ms > 0)
                pending_.push_back({d.at + std::chrono::milliseconds(a.behaviour.delay_ms),
                                    std::move(reply), d.sender_address, d.sender_port});
            else
                send_now(reply, d.sender_address, d.sender_port);
        }
    }
}

void SimulatedAmplifierPeer::answer(SimulatedAmplifier &a, const ReceivedDatagram &d,
                                    std::vector<std::vector<uint8_t>> &replies) {
    if (a.behaviour.fault == ReplyFault::silent)
        return;
    const uint64_t source = uint64_t{u32(d.bytes, 0)} << 32 | u32(d.bytes, 4);
    if (++copies_seen_[{source, d.sequence()}] < a.behaviour.answer_from_copy)
        return;
    std::vector<uint8_t> reply;
    if (d.type() == kHbx)
        reply = answer_hbx(a, d);
    else if (d.type() == kR36)
        reply = answer_r36(a, d);
    else
        return;
    reply = misbehave(a, d, std::move(reply));
    for (int i = 0; i < a.behaviour.garbage_replies; ++i)
        replies.push_back(garbage_reply(a, d, random_));
    if (a.behaviour.decoy != Decoy::none)
        replies.push_back(decoy_of(a, reply));
    replies.push_back(std::move(reply));
}

} // namespace tovo_test
