/*
 * Runs a UDP peer that poses as one or more amplifiers and answers discovery, HBX text requests
 * and R36 parameter packets from a per-amplifier store held in SimulatedAmplifier. Each socket
 * thread in run drains its socket and passes every datagram to handle, which records it under the
 * shared mutex and picks the addressed amplifiers; answer then builds the normal reply with
 * answer_hbx or answer_r36, alters it with misbehave, and queues garbage and decoy datagrams ahead
 * of it. Replies are sent at once after the lock is released, or put in pending_ and sent by a
 * later poll round when a delay is set. All amplifier state, the record of received datagrams and
 * the random generator are shared by the threads and touched only under mutex_.
 */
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
// Message types, read little-endian from bytes 22..23 of every datagram.
constexpr uint16_t kAck = 2, kDiscovery = 4, kDiscoveryReply = 5, kHbx = 701, kR36 = 702;

// Little-endian readers and writers; callers must make sure the bytes at `at` exist, since nothing
// here checks the size.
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
    // Header layout used throughout: source id in bytes 0..7, destination id in 8..15, module
    // class in 16..17, a 16-bit field echoed from the request in 18..19, total size in 20..21,
    // type in 22..23 and sequence in 24..27. Payload starts at byte 28.
    std::vector<uint8_t> b(size, 0);
    put32(b, 0, a.word0);
    put32(b, 4, a.word1);
    // The request's source words become the reply's destination, so the driver sees its own id as
    // destination.
    put32(b, 8, u32(request.bytes, 0));
    put32(b, 12, u32(request.bytes, 4));
    put16(b, 16, a.module_class);
    put16(b, 18, u16(request.bytes, 16));
    // The size field is the datagram's full length, header included, so a padded or truncated
    // reply still names the size it was built with.
    put16(b, 20, static_cast<uint16_t>(size));
    put16(b, 22, type);
    put32(b, 24, u32(request.bytes, 24));
    return b;
}

std::vector<uint8_t> ack(const SimulatedAmplifier &a, const ReceivedDatagram &r, int32_t code,
                         size_t size = 32) {
    // The header needs 28 bytes, so it is built at least that large and then cut to `size`; the
    // result code at 28..31 is written only when it fits, so the 30-byte short ACK carries none.
    std::vector<uint8_t> b = reply_header(a, r, std::max<size_t>(size, 28), kAck);
    b.resize(size);
    if (size >= 32)
        put32(b, 28, static_cast<uint32_t>(code));
    return b;
}

std::vector<uint8_t> hbx_reply(const SimulatedAmplifier &a, const ReceivedDatagram &r,
                               const std::vector<uint8_t> &payload) {
    // HBX replies are always 152 bytes, which leaves a 124-byte text field after the header.
    std::vector<uint8_t> b = reply_header(a, r, 152, kHbx);
    // At most 119 bytes are copied, so at least five zero bytes follow the payload and the text is
    // always NUL-terminated unless a fault rewrites it.
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), 119), b.begin() + 28);
    return b;
}

// Fletcher sum2 modulo 255 over the packet's wire bytes, the checksum byte
// taken as 0.
uint8_t packet_checksum(const uint8_t *packet, size_t words) {
    // Byte 0 holds the checksum itself, so it counts as 0. For the bytes {c, 1, 0, 5} s1 runs 0,
    // 1, 1, 6 and s2 runs 0, 1, 2, 8, giving a checksum of 8.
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
    // Byte 1 is the packet's length in 4-byte words and must be set before the checksum, which
    // covers it; callers pass a whole number of words and at most 252 bytes, the room after the
    // header.
    packet[1] = static_cast<uint8_t>(packet.size() / 4);
    packet[0] = packet_checksum(packet.data(), packet.size() / 4);
    std::vector<uint8_t> b = reply_header(a, r, 280, kR36);
    std::copy(packet.begin(), packet.end(), b.begin() + 28);
    return b;
}

std::string text_of(const std::vector<uint8_t> &b, size_t from, size_t to) {
    std::string text;
    // Stops at the first NUL, at `to`, or at the end of a short datagram, whichever comes first.
    for (size_t i = from; i < std::min(to, b.size()) && b[i] != 0; ++i)
        text += static_cast<char>(b[i]);
    return text;
}

std::vector<uint8_t> as_bytes(const std::string &text) {
    return {text.begin(), text.end()};
}

// "B 2" -> 7 (DSP B, module 2); -1 for anything else.
int route_index(const std::string &argument) {
    // Only DSP letters A..D and modules 1..6 are accepted, so the index always lies in 0..23, the
    // size of the route and output label tables.
    if (argument.size() == 3 && argument[0] >= 'A' && argument[0] <= 'D' && argument[1] == ' ' &&
        argument[2] >= '1' && argument[2] <= '6')
        return (argument[0] - 'A') * 6 + (argument[2] - '1');
    return -1;
}

// "#3" -> output 2; -1 for anything else.
int channel_output(const std::string &argument) {
    if (argument.size() == 2 && argument[0] == '#' && argument[1] >= '1' && argument[1] <= '4')
        return argument[1] - '1';
    return -1;
}

// The last module whose route marks the output; -1 when none does.
int source_of_output(const SimulatedAmplifier &a, int output) {
    int source = -1;
    for (int i = 0; i < static_cast<int>(a.routes.size()); ++i) {
        const std::string &route = a.routes[i];
        // A route string holds one mark per output at even positions: in "- - X -" position 4 is
        // 'X', so output 2 is routed from that module.
        if (static_cast<size_t>(2 * output) < route.size() && route[2 * output] == 'X')
            source = i;
    }
    return source;
}

// The label a query or setting names: a slot of the route table's labels,
// or nullptr when it is an ordinary stored text.
std::string *label_slot(SimulatedAmplifier &a, const std::string &name,
                        const std::string &argument) {
    const bool module_label = name == "Mod.Mod.Label";
    if (!module_label && name != "Mod.Out.Label")
        return nullptr;
    int source = -1;
    // A "#n" argument names a channel, found through the route table; without it, output labels
    // take a module ("B 2") and module labels take a single DSP letter ("B"). For
    // "Mod.Mod.Label?#3" with the typical routes, output 2 comes from module 6 (B1), so
    // module_labels[1] is returned.
    if (const int output = channel_output(argument); output >= 0)
        source = source_of_output(a, output);
    else if (!module_label)
        source = route_index(argument);
    else if (argument.size() == 1 && argument[0] >= 'A' && argument[0] <= 'D')
        return &a.module_labels[argument[0] - 'A'];
    if (source < 0)
        return nullptr;
    return module_label ? &a.module_labels[source / 6] : &a.output_labels[source];
}

bool is_channel_index(const std::string &token) {
    // Accepts both "3" and "#3", so device settings with bare channel numbers and module settings
    // with "#n" are split alike.
    const std::string digits = token.empty() || token[0] != '#' ? token : token.substr(1);
    return digits.size() == 1 && digits[0] >= '1' && digits[0] <= '4';
}

std::string without_leading_blanks(const std::string &text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// An empty result means no answer at all.
std::vector<uint8_t> answer_hbx(SimulatedAmplifier &a, const ReceivedDatagram &r) {
    using clock = std::chrono::steady_clock;
    const std::string text = r.hbx_text();
    // Unanswered texts are checked first so that they stay silent even when a stored reply exists.
    if (a.unanswered.count(text))
        return {};
    // A text ending in '!' is treated as a command and acknowledged with code -2, the same code
    // every accepted setting gets.
    if (!text.empty() && text.back() == '!')
        return ack(a, r, -2);
    const auto query = text.find('?');
    const auto setting = text.find('=');
    // A '?' counts as a query only when it comes before any '=', so a setting whose value holds a
    // '?' is still stored as a setting.
    if (query != std::string::npos && (setting == std::string::npos || query < setting)) {
        const std::string name = text.substr(0, query);
        const std::string argument = text.substr(query + 1);
        if (name == "Dev.Route" && route_index(argument) >= 0)
            return hbx_reply(a, r, as_bytes(a.routes[route_index(argument)]));
        if (const std::string *label = label_slot(a, name, argument))
            return hbx_reply(a, r, as_bytes(*label));
        // Before any CalibStart, calibration_at is the clock's epoch, so with calibration_ms 0 the
        // query answers the default "0 0 0 0" as finished.
        if (text == "Dev.Vigiltone.CalibDone?") {
            const bool finished =
                a.calibration_ms >= 0 &&
                clock::now() - a.calibration_at >= std::chrono::milliseconds(a.calibration_ms);
            return hbx_reply(a, r, as_bytes(finished ? a.calibration_started : "0 0 0 0"));
        }
        // Binary replies are looked up before text replies, so a key in both is answered with its
        // bytes.
        if (auto bin = a.binary_replies.find(text); bin != a.binary_replies.end())
            return hbx_reply(a, r, bin->second);
        if (auto reply = a.text_replies.find(text); reply != a.text_replies.end())
            return hbx_reply(a, r, as_bytes(reply->second));
        return ack(a, r, -6); // "Bad parameter"
    }
    if (setting == std::string::npos)
        return ack(a, r, -4); // "Invalid packet"
    const std::string name = text.substr(0, setting);
    const std::string rest = text.substr(setting + 1);
    if (name == "Dev.Vigiltone.CalibStart") {
        a.calibration_started = rest;
        a.calibration_at = clock::now();
        return ack(a, r, -2);
    }
    // A blank right after "=" marks a device-level setting ("Dev.Fuse.Type= 2");
    // otherwise a channel index may come first ("Dev.Pwr.Mute=3 1",
    // "Mod.Mod.Label=#1 Main"). A frame label is free text.
    const auto blank = rest.find(' ');
    // Example: "Dev.Pwr.Mute=3 1" gives index "3" and value "1", stored under "Dev.Pwr.Mute?3";
    // "Dev.Fuse.Type= 2" starts with a blank and is stored under "Dev.Fuse.Type?" as "2". Because
    // the key is the query text, a later query returns exactly what was set.
    if (!rest.empty() && rest[0] != ' ' && blank != std::string::npos && name != "Dev.FrameLabel" &&
        is_channel_index(rest.substr(0, blank))) {
        const std::string index = rest.substr(0, blank);
        const std::string value = without_leading_blanks(rest.substr(blank + 1));
        // A label setting for a routed channel changes the route table's label, which later
        // "Mod.Out.Label?B 2" queries also see; an unrouted channel falls back to the text store.
        if (std::string *label = label_slot(a, name, index))
            *label = value;
        else
            a.text_replies[name + "?" + index] = value;
        return ack(a, r, -2);
    }
    // Settings with no channel index replace the reply of the bare query "name?".
    a.text_replies[name + "?"] = without_leading_blanks(rest);
    return ack(a, r, -2);
}

std::vector<uint8_t> fault_packet(uint8_t code) {
    // A two-word packet with command 15 in byte 3 and the fault code in byte 4; r36_reply fills in
    // bytes 0 and 1.
    return {0, 2, 0, 15, code, 0, 0, 0};
}

// Block 6 is the measurement stage: word 0 the command, word 5 the result.
constexpr int kStageBlock = 6;
constexpr size_t kStageWords = 6;

void advance_stage(SimulatedAmplifier &a) {
    // The stage only finishes when block 6 is read again: the time check runs here, on a read, and
    // not on a timer.
    if (!a.stage_running || a.stage_ms < 0 ||
        std::chrono::steady_clock::now() - a.stage_at < std::chrono::milliseconds(a.stage_ms))
        return;
    auto &stage = a.blocks[kStageBlock];
    if (stage.size() < kStageWords)
        stage.resize(kStageWords);
    stage[5] = 1;
    a.stage_running = false;
}

std::vector<uint8_t> answer_r36(SimulatedAmplifier &a, const ReceivedDatagram &r) {
    const auto &b = r.bytes;
    if (a.behaviour.fault == ReplyFault::r36_fault_packet)
        return r36_reply(a, r, fault_packet(11)); // "General unexpected error"
    if (b.size() < 32)
        return r36_reply(a, r, fault_packet(4));
    const uint8_t *packet = b.data() + 28;
    // Byte 1 of the packet is its length in words; it must be 1..61 and must fit inside the
    // received datagram, so the checksum loop below never reads past the bytes that arrived.
    const size_t words = packet[1];
    if (words == 0 || words > 61 || 28 + 4 * words > b.size())
        return r36_reply(a, r, fault_packet(4)); // "Slave received inv data length"
    // The checksum is checked only after the length, since it is computed over the length the
    // packet claims.
    if (packet_checksum(packet, words) != packet[0])
        return r36_reply(a, r, fault_packet(8)); // "Slave checksum"
    const uint8_t command = packet[3];
    const int index = packet[4] | packet[5] << 8;
    const int type = packet[6];
    const int count = packet[8];
    // Request layout: byte 3 command, bytes 4..5 index, byte 6 block type, byte 8 count. The
    // response keeps a three-word header that echoes index and type, with byte 8 the count and
    // byte 9 the return code.
    std::vector<uint8_t> out = {0, 0, 0, 0, packet[4], packet[5], packet[6], 0, 0, 0, 0, 0};
    if (command == 16) {
        out[3] = 17;
        if (type == kStageBlock)
            advance_stage(a);
        auto block = a.blocks.find(type);
        // At most 58 values fit, since three header words plus 58 values make the 61-word maximum;
        // the read must also lie inside the stored block.
        const bool ok = block != a.blocks.end() && count <= 58 &&
                        static_cast<size_t>(index + count) <= block->second.size();
        // The short_count fault reports and sends one value fewer, so the count byte and the
        // values carried still agree.
        const int sent = ok && a.behaviour.fault == ReplyFault::short_count ? count - 1 : count;
        out[8] = static_cast<uint8_t>(ok ? sent : 0);
        // A failed read returns code -10 as a byte (246) and count 0, with no values.
        out[9] = static_cast<uint8_t>(ok ? a.param_return_code : -10); // "Bad address"
        if (a.behaviour.fault == ReplyFault::other_index)
            out[4] = static_cast<uint8_t>(out[4] + 1);
        if (a.behaviour.fault == ReplyFault::other_type)
            out[6] = static_cast<uint8_t>(out[6] ^ 1);
        if (ok)
            for (int k = 0; k < sent; ++k) {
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
        // Values start at packet word 3 (datagram byte 40). Writing more values than the packet
        // carries stores only those that arrived, yet the count byte still echoes the requested
        // count. A block of any type is created or grown on demand.
        const int carried = std::min<int>(count, static_cast<int>(words) - 3);
        if (block.size() < static_cast<size_t>(index + carried))
            block.resize(index + carried);
        for (int k = 0; k < carried; ++k)
            block[index + k] = u32(b, 40 + 4 * k);
        // Writing word 0 of block 6 starts a measurement: word 5 goes to 0 and becomes 1 on the
        // first read after stage_ms.
        if (type == kStageBlock && index == 0 && carried > 0) {
            if (block.size() < kStageWords)
                block.resize(kStageWords);
            block[5] = 0;
            a.stage_running = true;
            a.stage_at = std::chrono::steady_clock::now();
        }
        out[9] = static_cast<uint8_t>(a.param_return_code);
        if (a.behaviour.fault == ReplyFault::short_count)
            out[8] = static_cast<uint8_t>(count - 1);
        if (a.behaviour.fault == ReplyFault::uncounted_write)
            out[8] = 0;
        if (a.behaviour.fault == ReplyFault::other_index)
            out[4] = static_cast<uint8_t>(out[4] + 1);
        if (a.behaviour.fault == ReplyFault::other_type)
            out[6] = static_cast<uint8_t>(out[6] ^ 1);
        return r36_reply(a, r, out);
    }
    if (command == 34) {
        // Word 0 is the response header with command 35; words 1..length-1 carry monitor words, so
        // the default 61 fits all 15, while a length of 5 carries only the first 4.
        const size_t length =
            static_cast<size_t>(std::clamp(a.behaviour.monitor_response_words, 1, 61));
        std::vector<uint8_t> monitor(4 * length, 0);
        monitor[3] = 35;
        for (size_t k = 0; k < a.monitor_words.size() && k + 1 < length; ++k)
            for (int i = 0; i < 4; ++i)
                monitor[4 + 4 * k + i] = static_cast<uint8_t>(a.monitor_words[k] >> (8 * i));
        return r36_reply(a, r, monitor);
    }
    // Any command other than 16, 18 and 34 gets fault code 6.
    return r36_reply(a, r, fault_packet(6)); // "Slave received unknown command"
}

// Applies an amplifier's fault to the answer it would give.
std::vector<uint8_t> misbehave(const SimulatedAmplifier &a, const ReceivedDatagram &r,
                               std::vector<uint8_t> reply) {
    // The faults listed as returning the reply unchanged were already applied while answering, or
    // need no reply at all.
    switch (a.behaviour.fault) {
    case ReplyFault::none:
    case ReplyFault::silent:
    case ReplyFault::r36_fault_packet:
    case ReplyFault::other_index:
    case ReplyFault::other_type:
    case ReplyFault::short_count:
    case ReplyFault::uncounted_write:
        return reply;
    case ReplyFault::ack_code:
        return ack(a, r, a.behaviour.ack_code);
    case ReplyFault::short_ack:
        return ack(a, r, -2, 30);
    case ReplyFault::wrong_type:
        // The 61-word packet of 'A' bytes gets a valid length byte and checksum from r36_reply, so
        // only its type is wrong for the request.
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
        // reply[29] is the packet's word count, so this drops the last word while the length byte
        // still names it: a 5-word packet gives 28 + 20 - 4 = 44 bytes.
        if (u16(reply, 22) == kR36)
            reply.resize(28 + 4 * reply[29] - 4);
        return reply;
    case ReplyFault::oversized_count:
        if (u16(reply, 22) == kR36) {
            // The padding makes the datagram 560 bytes; byte 29 is the packet's length and byte 36
            // its count byte, both set to 255.
            reply.resize(560, 0x5A);
            reply[29] = 255;
            reply[36] = 255;
        }
        return reply;
    case ReplyFault::unterminated_hbx:
        // Binary replies are left untouched. Text replies are filled with 0xFF from their
        // terminating NUL up to the last four bytes, which stay zero.
        if (u16(reply, 22) == kHbx && a.binary_replies.count(r.hbx_text()) == 0) {
            const auto text_end = std::find(reply.begin() + 28, reply.end() - 4, uint8_t{0});
            std::fill(text_end, reply.end() - 4, uint8_t{0xFF});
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
    // An HBX decoy carries the text "decoy" in place of the real text, so a driver that takes it
    // would report a visibly wrong value.
    if (u16(d, 22) == kHbx) {
        std::fill(d.begin() + 28, d.end(), 0);
        const std::string text = "decoy";
        std::copy(text.begin(), text.end(), d.begin() + 28);
    }
    switch (a.behaviour.decoy) {
    case Decoy::none:
        break;
    case Decoy::other_destination:
        // Flipping the lowest bit of destination word 0 makes the id differ from the driver's own
        // in exactly one bit.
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
    // HBX and R36 appear twice each, so they are drawn twice as often as the other types. The
    // sizes cluster around the ACK (32), HBX (152), R36 (280) and maximum (560) sizes.
    static const uint16_t types[] = {kAck, kDiscoveryReply, 700, kHbx, kR36, kHbx, kR36};
    static const size_t sizes[] = {28,  29,  31,  32,  33,  100, 148, 151,
                                   152, 153, 276, 279, 280, 284, 559, 560};
    static const uint8_t length_bytes[] = {0, 1, 2, 3, 60, 61, 62, 63, 200, 255};
    const size_t size = sizes[random() % std::size(sizes)];
    // Sizes below 28 are never drawn, but the header is built at 28 or more in any case and then
    // cut to the drawn size.
    std::vector<uint8_t> b =
        reply_header(a, r, std::max<size_t>(size, 28), types[random() % std::size(types)]);
    b.resize(size);
    for (size_t i = 28; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(random());
    // Half the time byte 29, the R36 length byte, is set to a value at or next to a limit, such as
    // 0, 61 or 255.
    if (b.size() > 29 && random() % 2)
        b[29] = length_bytes[random() % std::size(length_bytes)];
    return b;
}

} // namespace

uint16_t ReceivedDatagram::type() const {
    // Datagrams too short to hold the field yield 0, a type and sequence that handle never acts
    // on.
    return bytes.size() >= 24 ? u16(bytes, 22) : 0;
}
uint32_t ReceivedDatagram::sequence() const {
    return bytes.size() >= 28 ? u32(bytes, 24) : 0;
}
std::string ReceivedDatagram::hbx_text() const {
    // The same 28..151 field that HBX replies use.
    return text_of(bytes, 28, 152);
}

SimulatedAmplifier typical_amplifier(uint32_t word0, uint32_t word1) {
    SimulatedAmplifier a;
    a.word0 = word0;
    a.word1 = word1;
    auto &t = a.text_replies;
    t["Dev.ModelName?"] = "VXP-L";
    t["Amp.Version.SWFID?"] = "7.2";
    t["Dev.FrameLabel?"] = "Stage Left";
    t["Dev.Power?"] = "1";
    t["Dev.Fuse.NominalCurrent?"] = "16.00 12.50";
    t["Dev.Fuse.Type?"] = "2";
    t["Dev.Frame.Temp?"] = "40 41";
    t["Dev.KWM.Mode?"] = "0";
    t["Dev.KWM.Enable?"] = "0";
    t["Dev.KWM.Capability?"] = "2 100.0 150.0 40.0";
    t["Dev.SerialNumber?"] = "123456";
    t["Dev.BridgeMode?1"] = "0";
    t["Dev.BridgeMode?2"] = "0";
    for (int n = 1; n <= 4; ++n) {
        const std::string c = std::to_string(n);
        t["Dev.Pwr.Mute?" + c] = "0";
        t["Dev.Pwr.Attenuation?" + c] = "0.0";
        t["Mod.Out.AmpGain?#" + c] = "26.0 0.0 0.0";
        t["Mod.Out.AmpVPL?#" + c] = "141.4 0 0 141.4";
        t["Mod.Out.VPLProfile?#" + c] = "3";
        t["Dev.Pwr.Temp?" + c] = "38";
        t["Dev.Vigiltone.RCable?" + c] = "0.50 0.50";
        t["Dev.Vigiltone.Signal?" + c] = "10 24000 0.060 0.060";
        t["Dev.Vigiltone.Threshold?" + c] = "10.00 12.00 50.00 60.00";
        t["Dev.Vigiltone.Factor?" + c] = "1.000 1.000";
        t["Dev.Vigiltone.RefImp?" + c] = "8.00 8.00";
        t["Dev.Vigiltone.Enable?" + c] = "0";
        t["Dev.Vigiltone.Readings?" + c] = "8.10 8.20 0.00 0.00";
        t["Dev.KWM.ProtDesired?" + c] = "0";
        t["Dev.KWM.ZNominalLoad?" + c] = "8.00";
        t["Dev.KWM.CrestFactor?" + c] = "4.00";
        t["Dev.KWM.DesiredVpl?" + c] = "100.00";
    }
    a.binary_replies["Dev.MD.FullBin?3"] = little_endian_word(0x00000001);
    // Outputs 0..3 are routed from A1, A2, B1 and B2, so channel labels resolve to "Main" for #1
    // and #2 and to "Sub" for #3 and #4.
    a.routes.fill("- - - -");
    a.routes[0] = "X - - -"; // A1 -> output 0
    a.routes[1] = "- X - -"; // A2 -> output 1
    a.routes[6] = "- - X -"; // B1 -> output 2
    a.routes[7] = "- - - X"; // B2 -> output 3
    a.module_labels = {"Main", "Sub", "", ""};
    a.output_labels[0] = "Left";
    a.output_labels[1] = "Right";
    a.output_labels[6] = "Left";
    a.output_labels[7] = "Right";
    a.monitor_words[0] = 1;
    // Block 6 starts at six zero words, so the measurement result word 5 exists before any write.
    a.blocks[0] = {0, 0, 0, 0, 7};
    a.blocks[kStageBlock] = std::vector<uint32_t>(kStageWords, 0);
    return a;
}

std::vector<uint8_t> little_endian_word(uint32_t word) {
    std::vector<uint8_t> b(4);
    put32(b, 0, word);
    return b;
}

namespace {

// A socket on 0.0.0.0:6016 that shares the port with the peer's others.
int bound_socket() {
    // Non-blocking, so run can drain all queued datagrams and stop at the first failed read.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return -1;
    const int one = 1;
    // SO_REUSEPORT lets each thread bind its own socket to the same port; IP_PKTINFO delivers the
    // destination address of each datagram, which run uses to spot broadcasts. Failures of these
    // options are ignored.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // One socket answers for many amplifiers, where each real one has a
    // queue of its own: a monitoring round of a large site sends it
    // thousands of requests at once. The kernel caps SO_RCVBUF at
    // net.core.rmem_max (some 200 KB, a few hundred datagrams); as root the
    // cap does not hold.
    const int queue = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Whether a datagram was sent to a broadcast address (host order), which
// every socket on the port receives.
bool is_broadcast(uint32_t destination) {
    // Any address ending in .255 counts, so a subnet broadcast is answered only once even when its
    // netmask is not known here.
    return destination == INADDR_BROADCAST || (destination & 0xff) == 0xff;
}

void send_to(int socket, const std::vector<uint8_t> &bytes, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    // Send errors are ignored; a lost reply looks to the driver like a silent amplifier.
    sendto(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
}

} // namespace

SimulatedAmplifierPeer::SimulatedAmplifierPeer(int threads) {
    const std::string problem = isolation_problem();
    if (!problem.empty())
        throw std::runtime_error("simulated amplifier refuses to start: " + problem);
    // Closes every socket opened so far, so a failure partway through the loop leaks none.
    const auto close_all = [this] {
        for (const int s : sockets_)
            close(s);
        sockets_.clear();
    };
    // At least one socket is opened even when threads is 0 or negative.
    for (int n = 0; n < std::max(threads, 1); ++n) {
        const int s = bound_socket();
        if (s < 0) {
            close_all();
            throw std::runtime_error("simulated amplifier cannot bind 0.0.0.0:6016");
        }
        sockets_.push_back(s);
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_all();
        throw std::runtime_error("simulated amplifier cannot make its wake-up pipe");
    }
    // Threads start only after all sockets and the pipe exist, since run reads sockets_.front()
    // without the lock.
    for (const int s : sockets_)
        threads_.emplace_back([this, s] { run(s); });
}

SimulatedAmplifierPeer::~SimulatedAmplifierPeer() {
    const char stop = 1;
    // The byte is never read, so the pipe stays readable and every thread's poll returns and
    // exits, not just the first.
    [[maybe_unused]] auto n = write(wake_[1], &stop, 1);
    for (auto &thread : threads_)
        thread.join();
    for (const int s : sockets_)
        close(s);
    close(wake_[0]);
    close(wake_[1]);
}

void SimulatedAmplifierPeer::add(const SimulatedAmplifier &amplifier) {
    std::lock_guard lock(mutex_);
    // An id may be added more than once; each copy gets its own place, and every copy is answered.
    // Places stay valid because amplifiers_ is only appended to.
    places_of_id_[uint64_t{amplifier.word0} << 32 | amplifier.word1].push_back(amplifiers_.size());
    amplifiers_.push_back(amplifier);
}

std::vector<ReceivedDatagram> SimulatedAmplifierPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<ReceivedDatagram> SimulatedAmplifierPeer::received_of_type(uint16_t type) const {
    std::vector<ReceivedDatagram> result;
    // Filters a copy taken under the lock, so the lock is not held while filtering.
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

void SimulatedAmplifierPeer::run(int socket) {
    using clock = std::chrono::steady_clock;
    // Broadcasts reach every socket on the port: the first one answers them.
    const bool answers_broadcasts = socket == sockets_.front();
    // Datagrams longer than the buffer are truncated to 2048 bytes.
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
                // duration_cast rounds down, so the extra millisecond keeps poll from waking just
                // before the reply is due. With nothing pending the timeout is -1 and poll waits
                // for a datagram or the wake-up pipe.
                timeout = static_cast<int>(std::max<long long>(left, 0)) + 1;
            }
        }
        pollfd fds[2] = {{socket, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents)
            return;
        // Reads until recvmsg fails, which on this non-blocking socket means the queue is empty.
        for (;;) {
            sockaddr_in from{};
            iovec data{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const long n = recvmsg(socket, &message, 0);
            if (n < 0)
                break;
            uint32_t destination = 0;
            // The destination comes from the IP_PKTINFO control message; without one it stays 0,
            // which is not treated as a broadcast.
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    destination =
                        ntohl(reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_addr.s_addr);
            if (is_broadcast(destination) && !answers_broadcasts)
                continue;
            const ReceivedDatagram d{{buffer.begin(), buffer.begin() + n},
                                     ntohl(from.sin_addr.s_addr),
                                     ntohs(from.sin_port),
                                     clock::now()};
            // handle takes and releases the lock itself, so the sends here run without it.
            for (const PendingReply &reply : handle(d))
                send_to(socket, reply.bytes, reply.address, reply.port);
        }
        std::vector<PendingReply> due;
        {
            std::lock_guard lock(mutex_);
            const auto now = clock::now();
            // Partition puts replies that are not yet due first, so the due tail can be moved out
            // and erased in one step. Any thread may send a reply that was queued by another.
            auto split = std::partition(pending_.begin(), pending_.end(),
                                        [&](auto &p) { return p.due > now; });
            due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
            pending_.erase(split, pending_.end());
        }
        for (auto &p : due)
            send_to(socket, p.bytes, p.address, p.port);
    }
}

std::vector<SimulatedAmplifierPeer::PendingReply>
SimulatedAmplifierPeer::handle(const ReceivedDatagram &d) {
    std::vector<PendingReply> now;
    std::lock_guard lock(mutex_);
    if (recording_)
        received_.push_back(d);
    // Short datagrams are still recorded above, so tests can see them, but they get no answer.
    if (d.bytes.size() < 28)
        return now;
    const uint16_t type = d.type();
    std::vector<size_t> addressed;
    // Discovery is answered by every amplifier whatever the destination; other types go only to
    // amplifiers whose id matches destination bytes 8..15.
    if (type == kDiscovery) {
        for (size_t i = 0; i < amplifiers_.size(); ++i)
            addressed.push_back(i);
    } else if (const auto found =
                   places_of_id_.find(uint64_t{u32(d.bytes, 8)} << 32 | u32(d.bytes, 12));
               found != places_of_id_.end()) {
        addressed = found->second;
    }
    for (const size_t place : addressed) {
        SimulatedAmplifier &a = amplifiers_[place];
        std::vector<std::vector<uint8_t>> replies;
        if (type == kDiscovery) {
            if (a.behaviour.fault == ReplyFault::silent)
                continue;
            // The reply is at least the 28-byte header; byte 104 carries the product code only
            // when the reply is large enough, as with the default 108 bytes.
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
            // Delayed replies are due a fixed time after arrival, not after handling, so a busy
            // peer does not stretch the delay.
            if (a.behaviour.delay_ms > 0)
                pending_.push_back({d.at + std::chrono::milliseconds(a.behaviour.delay_ms),
                                    std::move(reply), d.sender_address, d.sender_port});
            else
                now.push_back({d.at, std::move(reply), d.sender_address, d.sender_port});
        }
    }
    return now;
}

void SimulatedAmplifierPeer::answer(SimulatedAmplifier &a, const ReceivedDatagram &d,
                                    std::vector<std::vector<uint8_t>> &replies) {
    if (a.behaviour.fault == ReplyFault::silent)
        return;
    // A prefix match: the matching request itself goes unanswered, and the amplifier stays silent
    // until a test changes its fault.
    if (!a.behaviour.fall_silent_at.empty() && d.type() == kHbx &&
        d.hbx_text().rfind(a.behaviour.fall_silent_at, 0) == 0) {
        a.behaviour.fault = ReplyFault::silent;
        a.behaviour.fall_silent_at.clear();
        return;
    }
    if (a.behaviour.answer_from_copy > 1) {
        const uint64_t source = uint64_t{u32(d.bytes, 0)} << 32 | u32(d.bytes, 4);
        // Copies are counted per request source id and sequence; the nth copy and every later one
        // are answered, so with answer_from_copy 2 the first send is dropped and a retry succeeds.
        if (++copies_seen_[{source, d.sequence()}] < a.behaviour.answer_from_copy)
            return;
    }
    std::vector<uint8_t> reply;
    if (d.type() == kHbx)
        reply = answer_hbx(a, d);
    else if (d.type() == kR36)
        reply = answer_r36(a, d);
    // An empty reply means the request text is in `unanswered`; no garbage or decoy is sent for it
    // either.
    if (reply.empty())
        return;
    reply = misbehave(a, d, std::move(reply));
    // Garbage is pushed first, then the decoy, then the real reply, and they are sent in this
    // order, so the driver sees the others before the answer.
    for (int i = 0; i < a.behaviour.garbage_replies; ++i)
        replies.push_back(garbage_reply(a, d, random_));
    if (a.behaviour.decoy != Decoy::none)
        replies.push_back(decoy_of(a, reply));
    replies.push_back(std::move(reply));
}

} // namespace tovo_test
