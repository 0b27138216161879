/*
 * Carries requests to Mirel amplifiers over UDP, broadcasting each one and picking its reply out
 * of the datagrams that come back. The constructor first takes a place in the descriptor budget
 * and then a socket. Connect only records the peer's id and class, which FillHeader later writes
 * into every request header. SendAndWait sends a request up to kAttempts times and passes every
 * datagram through receive_until to examine_reply. examine_reply matches a datagram by sequence
 * number and by our source id, checks its form and copies the reply out. Discover uses the same
 * receive loop but keeps collecting answers until its window ends.
 */
#include "driver/eth_port.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/logger.h"
#include "common/reply_heard.h"
#include "driver/driver_utils.h"
#include "driver/internal/byte_order.h"
#include "driver/message_id_generator.h"
#include "driver/status_codes.h"

namespace R36SPI {
namespace {

using Clock = std::chrono::steady_clock;

// Counts failed socket creations across every port in the process; relaxed ordering is enough
// because no other memory is ordered by this count.
std::atomic<uint64_t> sockets_not_made{0};

// Rounded up: a wait rounded down ends before its deadline, and a reply that
// comes in the window's last millisecond would be lost.
int milliseconds_until(Clock::time_point deadline) {
    // With 2.3 ms left this gives 3. A deadline already past gives a negative count, which is
    // clamped to 0 so the wait only polls.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The HBX reply word whose low byte 1 marks a binary status reply, in which
// bit 13 says the amplifier's settings changed and bit 14 that it is selected
// on its front panel.
bool is_dirty_flag_word(uint32_t word) {
    // Both tests must pass: the low byte must be 1 and bit 13 or bit 14 must be set, so 0x2001
    // qualifies and 0x2002 does not.
    return (word & 0xFF) == 1 && (word & (1u << 13 | 1u << 14)) != 0;
}

bool has_control_characters(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast to unsigned keeps bytes of 0x80 and above, which are negative as a signed char,
        // from being taken as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

} // namespace

CCorvanEthPort::CCorvanEthPort(const std::string &local_address) {
    uint32_t address = 0;
    // An empty text leaves the address at 0, which binds to any interface.
    if (!local_address.empty()) {
        in_addr parsed{};
        // If parsing fails, socket_ stays -1, so after Connect every exchange ends with
        // kStatusNoReply.
        if (inet_pton(AF_INET, local_address.c_str(), &parsed) != 1) {
            log_message("EthPort: not an IPv4 address: \"" + log_excerpt(local_address) + "\"");
            return;
        }
        // inet_pton gives network byte order, and the address is turned into host order before it
        // is passed to Create.
        address = ntohl(parsed.s_addr);
    }
    // The budget place is taken before the socket is made, and the wait for it is bounded by
    // kDescriptorWaitMs.
    descriptor_place_ =
        descriptor_budget::process().take(std::chrono::milliseconds(kDescriptorWaitMs));
    // The budget said why, once for the shortage.
    if (!descriptor_place_) {
        had_no_descriptor_ = true;
        return;
    }
    // Local port 0 lets the system pick an ephemeral port, which is where the amplifiers' replies
    // arrive.
    socket_ = socket_ops_.Create(address, 0, CSocket::kDatagram, true, true);
    if (socket_ < 0) {
        // errno is saved at once, because the counter update and the string building that follow
        // may change it.
        const int error = errno;
        sockets_not_made.fetch_add(1, std::memory_order_relaxed);
        log_message("EthPort: no socket on \"" + log_excerpt(local_address) +
                    "\": " + std::strerror(error));
    }
}

uint64_t CCorvanEthPort::SocketsNotMade() {
    return sockets_not_made.load(std::memory_order_relaxed);
}

CCorvanEthPort::~CCorvanEthPort() {
    // The socket is closed in the destructor body, which runs before any member is destroyed, so
    // descriptor_place_ is released only after the descriptor is closed.
    connected_ = false;
    if (socket_ >= 0)
        socket_ops_.Close(socket_);
}

void CCorvanEthPort::GetDeviceName(const MirelDeviceId &device, std::string &name) {
    name = FormatDeviceId(device.word0, device.word1);
}

uint32_t CCorvanEthPort::Connect(const MirelDeviceId &device) {
    // Connecting again replaces the current peer; the not-connected result that Disconnect returns
    // on a first connect is ignored.
    Disconnect();
    peer_word0_ = device.word0;
    peer_word1_ = device.word1;
    peer_module_class_ = device.module_class;
    connected_ = true;
    return kStatusOk;
}

uint32_t CCorvanEthPort::Disconnect() {
    if (!connected_)
        return kStatusNotConnected;
    // Only the flag changes here; the socket stays open for a later Connect.
    connected_ = false;
    return kStatusOk;
}

uint32_t CCorvanEthPort::NotSupportedA() {
    return kStatusNotSupported;
}
uint32_t CCorvanEthPort::NotSupportedB() {
    return kStatusNotSupported;
}

long CCorvanEthPort::SendDiscoveryBroadcast() {
    // The message starts zero-filled. The header is written first, then MessageIdGenerator's Next
    // runs, and only then is the checksum computed over all bytes except the last four, which
    // receive it.
    uint8_t message[kDiscoveryRequestSize] = {};
    MessageHeader header;
    header.destination_word0 = kDiscoveryDestinationWord0;
    header.destination_word1 = kDiscoveryDestinationWord1;
    header.source_module_class = kDiscoveryModuleClass;
    header.destination_module_class = 0;
    header.length = kDiscoveryRequestSize;
    header.type = kTypeBroadcast;
    WriteHeader(message, header);
    MessageIdGenerator::Instance().Next(message);
    put_u32_le(message + kDiscoveryRequestSize - 4, BroadcastChecksum(message));
    return socket_ops_.SendTo(socket_, message, sizeof message, kLimitedBroadcast, kEthPortUdpPort);
}

template <class Examine>
bool CCorvanEthPort::receive_until(std::chrono::steady_clock::time_point deadline,
                                   Examine &&examine) {
    // One stack buffer holds every datagram and each new one overwrites the last, so examine must
    // take what it needs before it returns.
    uint8_t datagram[kReceiveBufferSize];
    // The outer loop waits for the socket to become readable or for the deadline to pass. The
    // inner loop drains every queued datagram until RecvFrom returns a negative value, meaning the
    // queue is empty or an error occurred.
    while (CSocket::WaitReadable(socket_, milliseconds_until(deadline)) > 0) {
        long n;
        while ((n = socket_ops_.RecvFrom(socket_, datagram, sizeof datagram)) >= 0) {
            if (examine(datagram, static_cast<size_t>(n)))
                return true;
            // Looked at after every datagram: a stream of datagrams that are
            // not the reply (a flood, other amplifiers' chatter) keeps the
            // socket from ever running dry, and must not stretch the window.
            if (Clock::now() >= deadline)
                return false;
        }
        // When the socket ran dry at or after the deadline, the wait ends; otherwise it resumes
        // with the milliseconds still left.
        if (Clock::now() >= deadline)
            break;
    }
    return false;
}

void CCorvanEthPort::Discover(std::vector<MirelDeviceId> &devices) {
    const int queue_bytes = kDiscoveryReceiveQueueBytes;
    // A larger receive queue is requested before the broadcast, so answers arriving together are
    // not dropped while the loop is still reading.
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);
    // If the send fails, devices is left exactly as the caller passed it.
    if (SendDiscoveryBroadcast() < 0)
        return;

    const auto deadline = Clock::now() + std::chrono::milliseconds(kDiscoveryWindowMs);
    receive_until(deadline, [&](const uint8_t *datagram, size_t received) {
        if (received < kDiscoveryReplyMinSize)
            return false;
        const MessageHeader header = ReadHeader(datagram);
        if (header.type != kTypeDiscoveryReply)
            return false;
        const uint8_t product = datagram[kDiscoveryProductCodeOffset];
        const uint8_t module_class = datagram[kSourceModuleClassOffset];
        log_message("Amplifier product: " + std::to_string(product));
        // Every discovery reply's product code is logged, but only codes inside the amplifier
        // range are kept.
        if (product < kFirstAmplifierProduct || product > kLastAmplifierProduct)
            return false;
        // Only module classes 5 and 2 are accepted; any other class is skipped.
        if (module_class != 5 && module_class != 2)
            return false;
        // The reply's source id becomes the device id that Connect will later address.
        const MirelDeviceId found{header.source_id_high, header.source_id_low, module_class};
        // Duplicates are matched on both id words only, whether they come from repeated answers or
        // from devices already in the caller's vector; the class is not compared.
        const bool known = std::any_of(devices.begin(), devices.end(), [&](const auto &d) {
            return d.word0 == found.word0 && d.word1 == found.word1;
        });
        if (!known)
            devices.push_back(found);
        // Returning false on every datagram makes receive_until run until the deadline.
        return false; // collect for the whole window
    });
}

void CCorvanEthPort::FillHeader(uint8_t *header, uint16_t length, uint16_t type) {
    MessageHeader h;
    h.destination_word0 = peer_word0_;
    h.destination_word1 = peer_word1_;
    h.source_module_class = kHostModuleClass;
    h.destination_module_class = peer_module_class_;
    h.length = length;
    h.type = type;
    WriteHeader(header, h);
    // The generator writes into the header after the other fields are set, giving each request its
    // own id and sequence number.
    MessageIdGenerator::Instance().Next(header);
}

uint32_t CCorvanEthPort::transceive_hbx_raw(const std::string &text, uint8_t *reply,
                                            size_t reply_capacity) {
    // The text travels in a fixed field; a longer one would be cut into a
    // different command, and control characters could end or split it.
    if (text.size() > kHbxTextFieldSize) {
        log_message("transceive_hbx_raw: command of " + std::to_string(text.size()) +
                    " bytes does not fit the " + std::to_string(kHbxTextFieldSize) +
                    "-byte field, not sent");
        return kStatusFailed;
    }
    if (has_control_characters(text)) {
        log_message("transceive_hbx_raw: command holds control characters, not sent");
        return kStatusFailed;
    }
    log_message("transceive_hbx_raw: " + text);

    // The buffer starts zero-filled, so a text shorter than the field is followed by zero bytes.
    uint8_t message[kHbxMessageSize] = {};
    FillHeader(message, kHbxMessageSize, kTypeHbx);
    std::memcpy(message + kPayloadOffset, text.data(), text.size());
    // Only the exact soft-reset text gets the longer wait; the same command with any extra
    // character uses the normal 250 ms.
    const int timeout = text == kSoftResetCommand ? kSoftResetTimeoutMs : kAttemptTimeoutMs;
    return SendAndWait(message, sizeof message, reply, reply_capacity, timeout);
}

uint32_t CCorvanEthPort::TransceiveHbx(const std::string &text, std::string &reply) {
    // One byte beyond the 120-byte reply text capacity leaves room for the NUL that examine_reply
    // writes after a full-length text.
    uint8_t buffer[kHbxReplyTextCapacity + 1] = {};
    const uint32_t result = transceive_hbx_raw(text, buffer, sizeof buffer);
    if (result != kStatusOk) {
        reply.clear();
        return result;
    }
    // strnlen is bounded by the buffer size, so the reply length never goes past the buffer.
    reply.assign(reinterpret_cast<const char *>(buffer),
                 strnlen(reinterpret_cast<const char *>(buffer), sizeof buffer));
    return kStatusOk;
}

uint32_t CCorvanEthPort::TransceivePacket(const R36PacketImage &packet, R36PacketImage &reply) {
    // The word count is bits 16 to 23 of the first word, so a first word of 0x00030010 gives 3
    // words.
    const size_t words = (packet[0] >> 16) & 0xFF;
    if (words == 0 || words > kR36MaxPacketWords) {
        log_message("TransceivePacket: packet length of " + std::to_string(words) +
                    " words, not sent");
        return kStatusFailed;
    }
    uint8_t message[kR36MessageSize] = {};
    FillHeader(message, kR36MessageSize, kTypeR36);
    // Each host-order word is written to the payload most significant byte first.
    for (size_t i = 0; i < words; ++i)
        put_u32_be(message + kPayloadOffset + 4 * i, packet[i]);

    // Words the reply does not carry (all of them, when an ACK answers) keep
    // what the caller's packet held.
    uint8_t received[kR36MaxPacketWords * 4];
    std::memcpy(received, reply.data(), sizeof received);
    // The whole packet image is offered as reply capacity, so any R36 reply up to
    // kR36MaxPacketWords words fits.
    const uint32_t result = Transceive(message, sizeof message, received, sizeof received);
    // The copy back happens whatever the result. Only an accepted R36 reply writes into received,
    // so after any other outcome, an ACK included, the caller's reply is unchanged.
    std::memcpy(reply.data(), received, sizeof received);
    return result;
}

uint32_t CCorvanEthPort::Transceive(const uint8_t *message, size_t length, uint8_t *reply,
                                    size_t reply_capacity) {
    return SendAndWait(message, length, reply, reply_capacity, kAttemptTimeoutMs);
}

uint32_t CCorvanEthPort::SendAndWait(const uint8_t *message, size_t length, uint8_t *reply,
                                     size_t reply_capacity, int timeout_ms) {
    // The connection check comes first, so an unconnected port returns 3 even when it has no
    // socket.
    if (!connected_)
        return kStatusNotConnected;
    // Without a socket (its address gone from the host) nothing can be asked,
    // and what is not asked is not answered.
    if (socket_ < 0)
        return kStatusNoReply;
    bool malformed_seen = false;
    // result changes only when examine_reply accepts a datagram, so every other path returns a
    // status chosen below.
    uint32_t result = kStatusNoReply;
    // Every attempt resends the same bytes with the same sequence number, so a late answer to an
    // earlier attempt still matches.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A send that fails leaves the attempt to wait out its time like an unanswered one.
        socket_ops_.SendTo(socket_, message, length, kLimitedBroadcast, kEthPortUdpPort);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        const bool answered =
            receive_until(deadline, [&](const uint8_t *datagram, size_t received) {
                const ReplyVerdict verdict =
                    examine_reply(message, datagram, received, reply, reply_capacity, result);
                // A malformed reply does not end the attempt, which keeps reading. If no attempt
                // is accepted, having seen one turns the outcome from 13 into 1.
                malformed_seen |= verdict == ReplyVerdict::malformed;
                return verdict == ReplyVerdict::accepted;
            });
        if (answered) {
            // The amplifier answers: whatever runs this exchange is not
            // waiting out a silence.
            orv::reply_heard();
            return result;
        }
    }
    return malformed_seen ? kStatusFailed : kStatusNoReply;
}

CCorvanEthPort::ReplyVerdict CCorvanEthPort::examine_reply(const uint8_t *message,
                                                           const uint8_t *datagram, size_t received,
                                                           uint8_t *reply, size_t reply_capacity,
                                                           uint32_t &result) {
    // A datagram shorter than a header cannot be matched and is skipped without logging.
    if (received < kHeaderSize)
        return ReplyVerdict::not_ours;
    const MessageHeader sent = ReadHeader(message);
    const MessageHeader got = ReadHeader(datagram);
    // A reply is ours only if its destination words equal the source id we sent from and its
    // sequence equals ours. Replies meant for other ports or for earlier requests are skipped
    // without logging.
    if (got.sequence != sent.sequence || got.destination_word0 != sent.source_id_high ||
        got.destination_word1 != sent.source_id_low)
        return ReplyVerdict::not_ours;

    const auto malformed = [&](const char *why) {
        log_message(std::string("Malformed reply dropped (") + why + "): type " +
                    std::to_string(got.type) + ", " + std::to_string(received) + " bytes");
        return ReplyVerdict::malformed;
    };

    // An ACK answers a request of either kind, and its code is the payload's first word read as a
    // signed little-endian value.
    if (got.type == kTypeAck) {
        if (received < kAckMinSize)
            return malformed("too short");
        const auto code = static_cast<int32_t>(get_u32_le(datagram + kPayloadOffset));
        result = code == kAckSuccess ? kStatusOk : kStatusNotAcknowledged;
        return ReplyVerdict::accepted;
    }
    // Unknown types are logged but not counted as malformed, so they cannot turn a time-out into
    // status 1.
    if (got.type != kTypeHbx && got.type != kTypeR36) {
        log_message("Unknown packet type: " + std::to_string(got.type));
        return ReplyVerdict::keep_waiting;
    }
    // A reply of the other kind would be copied by rules meant for a
    // different buffer.
    if (got.type != sent.type)
        return malformed("not the kind of the request");
    // A capacity of 0 would make reply_capacity - 1 below wrap around to a huge size.
    if (reply_capacity == 0)
        return malformed("no room for the reply");

    if (got.type == kTypeHbx) {
        // The text is what follows the header minus the 4-byte trailer, so a 152-byte reply gives
        // 120. A reply shorter than header plus trailer gives empty text.
        const size_t text_length = received >= kHeaderSize + kHbxReplyTrailerSize
                                       ? received - kHeaderSize - kHbxReplyTrailerSize
                                       : 0;
        // The dirty flag is only logged; the reply is accepted either way.
        if (received >= kHeaderSize + 4 &&
            is_dirty_flag_word(get_u32_le(datagram + kPayloadOffset)))
            log_message("MIREL: Dirty flag detected.");
        // One byte is kept back for the NUL, so with capacity 121 a 120-byte text is copied whole.
        const size_t copied = std::min(text_length, reply_capacity - 1);
        std::memcpy(reply, datagram + kPayloadOffset, copied);
        reply[copied] = 0;
        result = kStatusOk;
        return ReplyVerdict::accepted;
    }

    // R36: the packet's own length byte says how many words follow; it must
    // fit both the datagram and the caller's packet.
    if (received < kHeaderSize + 4)
        return malformed("too short");
    // Payload byte 1 holds bits 16 to 23 of the first big-endian word, which is the same length
    // byte TransceivePacket reads.
    const size_t words = datagram[kPayloadOffset + 1];
    if (words == 0 || words > kR36MaxPacketWords)
        return malformed("bad packet length");
    // For example, 3 words need 28 + 12 = 40 received bytes.
    if (kHeaderSize + 4 * words > received)
        return malformed("packet longer than the datagram");
    if (4 * words > reply_capacity)
        return malformed("packet longer than the reply buffer");
    // Each word is turned into host order and stored in host byte layout, so the caller can read
    // it directly as a uint32_t.
    for (size_t i = 0; i < words; ++i) {
        const uint32_t word = get_u32_be(datagram + kPayloadOffset + 4 * i);
        std::memcpy(reply + 4 * i, &word, 4);
    }
    result = kStatusOk;
    return ReplyVerdict::accepted;
}

} // namespace R36SPI
