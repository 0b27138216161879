#pragma once
// R36SPI::CCorvanEthPort: the UDP transport to Mirel amplifiers. A port owns
// one non-blocking broadcast socket bound to the chosen interface's address
// and an ephemeral port, on which the amplifiers' unicast replies arrive.
// Every request goes to 255.255.255.255:6016, is sent up to four times and is
// matched to its reply by sequence number and by our own source id. A port is
// used by one thread at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/descriptor_budget.h"
#include "driver/ethport_message.h"
#include "driver/port.h"
#include "driver/socket.h"

namespace R36SPI {

class CCorvanEthPort : public IPort {
public:
    // A request is sent this many times before the exchange gives up.
    static constexpr int kAttempts = 4;
    // Each attempt waits this long for the reply; amplifiers answer within a
    // few milliseconds on a local segment.
    static constexpr int kAttemptTimeoutMs = 250;
    // A soft reset restarts the amplifier's controller before it answers.
    static constexpr int kSoftResetTimeoutMs = 1000;
    static constexpr const char *kSoftResetCommand = "Dev.Reset.Soft!";
    // Discovery collects answers for this long after its broadcast.
    static constexpr int kDiscoveryWindowMs = 2100;
    // Every datagram is read into a buffer this large; no valid message is
    // longer than 280 bytes.
    static constexpr size_t kReceiveBufferSize = 560;
    // An HBX reply carries its text in the payload minus the last four bytes:
    // 120 bytes for a 152-byte reply.
    static constexpr size_t kHbxReplyTrailerSize = 4;
    static constexpr size_t kHbxReplyTextCapacity =
        kHbxMessageSize - kHeaderSize - kHbxReplyTrailerSize;
    // Every amplifier on the segment answers discovery at once; the socket's
    // queue must hold a few hundred answers while we read them.
    static constexpr int kDiscoveryReceiveQueueBytes = 1 << 20;
    // A port's socket takes a place in the process's descriptor budget
    // first, waiting its turn at most this long. Every port holds its place
    // for one exchange, a second at most for a silent amplifier (four
    // attempts), so this is several turns of the whole budget; a port that
    // gets none opens no socket, and its exchanges end 13 unasked.
    static constexpr int kDescriptorWaitMs = 5000;

    // `local_address`: dotted IPv4 address of the interface to use; empty for
    // any. A port whose socket cannot be made (also for want of a descriptor)
    // sends nothing and every exchange ends 13.
    explicit CCorvanEthPort(const std::string &local_address);
    ~CCorvanEthPort() override;
    // True when the port got no place in the descriptor budget: its
    // exchanges end 13 without the amplifier having been asked.
    bool HadNoDescriptor() const { return had_no_descriptor_; }
    CCorvanEthPort(const CCorvanEthPort &) = delete;
    CCorvanEthPort &operator=(const CCorvanEthPort &) = delete;

    void Discover(std::vector<MirelDeviceId> &devices) override;
    void GetDeviceName(const MirelDeviceId &device, std::string &name) override;
    uint32_t Connect(const MirelDeviceId &device) override;
    uint32_t Disconnect() override;
    uint32_t TransceivePacket(const R36PacketImage &packet, R36PacketImage &reply) override;
    // SendAndWait with the normal attempt time-out.
    uint32_t Transceive(const uint8_t *message, size_t length, uint8_t *reply,
                        size_t reply_capacity) override;
    uint32_t NotSupportedA() override;
    uint32_t NotSupportedB() override;

    // Sends the discovery request; the send's result (-1 on failure).
    long SendDiscoveryBroadcast();

    // Destination id and class from the peer, a fresh source id and sequence
    // number, source class 1, the length and the type.
    void FillHeader(uint8_t *header, uint16_t length, uint16_t type);

    // One HBX text command. The text must fit the 124-byte field and hold no
    // control characters, else 1 and nothing is sent. The reply text is
    // copied NUL-terminated into `reply` (capacity at least 1).
    uint32_t transceive_hbx_raw(const std::string &text, uint8_t *reply, size_t reply_capacity);

    // Up to four attempts of `timeout_ms` each. 0: a matching reply of the
    // request's own type, or a success ACK (an R36 reply lands in `reply` as
    // host-order words, an HBX reply as NUL-terminated text); 3 not
    // connected; 8 ACK with a failure code; 13 no reply; 1 when the only
    // matching replies were malformed (too short, oversized, or of another
    // kind than the request).
    uint32_t SendAndWait(const uint8_t *message, size_t length, uint8_t *reply,
                         size_t reply_capacity, int timeout_ms);

    // 0 with the reply text, or the error code with an empty text.
    uint32_t TransceiveHbx(const std::string &text, std::string &reply);

    bool IsConnected() const { return connected_; }

    // How many ports of this process have found no socket so far (their
    // address gone from the host, no descriptor left): whoever chose the
    // address looks again when this count moves.
    static uint64_t SocketsNotMade();

private:
    // Hands every datagram that arrives before the deadline to `examine`
    // (bytes, length) until it answers true; whether one did.
    template <class Examine>
    bool receive_until(std::chrono::steady_clock::time_point deadline, Examine &&examine);

    enum class ReplyVerdict { not_ours, keep_waiting, malformed, accepted };
    ReplyVerdict examine_reply(const uint8_t *message, const uint8_t *datagram, size_t received,
                               uint8_t *reply, size_t reply_capacity, uint32_t &result);

    bool connected_ = false;
    uint32_t peer_word0_ = 0;
    uint32_t peer_word1_ = 0;
    uint16_t peer_module_class_ = 0;
    // Declared before the socket: given back only after it is closed.
    descriptor_budget::place descriptor_place_;
    bool had_no_descriptor_ = false;
    int socket_ = -1;
    CSocket socket_ops_;
};

} // namespace R36SPI
