#pragma once
// A simulated Mirel amplifier peer for tests and benchmarks. It listens on
// 0.0.0.0:6016 inside the test's own network namespace (it refuses to start
// anywhere else), hosts any number of amplifiers, answers discovery, HBX text
// commands and R36 packets from a consistent store by unicast to the sender,
// records every datagram it receives, and can be told to misbehave.
//
// It encodes and decodes the wire format on its own, byte by byte, so that a
// mistake in the driver's encoder is not mirrored here.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {

// How one amplifier misbehaves when answering HBX and R36 requests.
enum class ReplyFault {
    none,
    silent,          // receives, never answers
    ack_code,        // answers every request with an ACK carrying `ack_code`
    wrong_type,      // answers an HBX request with an R36 reply and the reverse
    short_ack,       // a 30-byte ACK
    truncated_r36,   // an R36 reply whose length byte names more words than sent
    oversized_count, // an R36 reply with the length byte (and read count) 255
    oversized_hbx,   // a 560-byte HBX reply
    short_hbx,       // a 30-byte HBX reply: a header and no room for text
    // Every HBX reply's text runs on to the end of its field, padded with
    // 0xFF bytes and no terminating NUL (R36 requests are answered as usual).
    unterminated_hbx,
    // R36 requests only (HBX requests are answered as usual):
    r36_fault_packet, // a fault packet (command 15) in place of every R36 response
    other_index,      // a read or write response naming the next index
    other_type,       // a read or write response naming another block type
    short_count,      // a read response with one value fewer than asked for, a write
                      // response naming one fewer
    uncounted_write,  // a write response naming count 0 (it has no values to count)
};

// Something sent just before the real answer, which the driver must ignore.
enum class Decoy {
    none,
    other_destination, // addressed to another source id
    other_sequence,    // carrying another sequence number
    type_700,          // of the never-used type 700
};

struct AmplifierBehaviour {
    ReplyFault fault = ReplyFault::none;
    Decoy decoy = Decoy::none;
    int32_t ack_code = -3;
    int answer_from_copy = 1; // stay silent for the first n-1 copies of a request
    // Words of a monitor response, header included (61 fills the packet);
    // monitor words that do not fit are left out.
    int monitor_response_words = 61;
    int delay_ms = 0; // answer this long after the request arrived
    // Random datagrams carrying the request's sequence number and our source
    // id (random kind, length and content) sent before the real answer.
    int garbage_replies = 0;
    int discovery_replies = 1;
    size_t discovery_reply_size = 108;
    // An HBX request whose text starts with this makes the amplifier fall
    // silent (fault `silent`) from that request on, the request itself
    // unanswered: it stops answering in the middle of a read (empty: never).
    std::string fall_silent_at{};
};

struct SimulatedAmplifier {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint16_t module_class = 5;
    uint8_t product_code = 20;
    AmplifierBehaviour behaviour;
    // HBX store: query text ("Dev.Power?", "Dev.Pwr.Mute?3") -> reply text.
    // Settings replace the stored reply of the matching query.
    std::map<std::string, std::string> text_replies;
    // Queries answered with binary payload bytes ("Dev.MD.FullBin?3").
    std::map<std::string, std::vector<uint8_t>> binary_replies;
    // Query texts that are received and never answered.
    std::set<std::string> unanswered;
    // Route table and labels, A1 .. A6, B1 .. D6. "Dev.Route?B 2" answers
    // routes[7]; "Mod.Mod.Label?B" module_labels[1]; "Mod.Out.Label?B 2"
    // output_labels[7]. A channel's label ("Mod.Mod.Label?#n",
    // "Mod.Out.Label?#n", and their settings) is that of the last module
    // whose route marks output n - 1; a channel no route marks keeps its own
    // entry in text_replies.
    std::array<std::string, 24> routes;
    std::array<std::string, 4> module_labels;
    std::array<std::string, 24> output_labels;
    // Pilot-tone calibration: "Dev.Vigiltone.CalibStart=a b c d" starts it;
    // "Dev.Vigiltone.CalibDone?" answers "0 0 0 0" until calibration_ms have
    // passed, then the started values. Negative: it never finishes.
    int calibration_ms = 0;
    // R36 parameter blocks: type -> words. Writing word 0 of block 6 (a
    // measurement stage) clears word 5 and sets it to 1 after stage_ms
    // (never, when negative).
    std::map<int, std::vector<uint32_t>> blocks;
    int stage_ms = 0;
    // The first 15 words of the monitor response payload.
    std::array<uint32_t, 15> monitor_words{};
    int8_t param_return_code = 0;

    // What the simulation tracks of the running calibration and stage.
    std::string calibration_started = "0 0 0 0";
    std::chrono::steady_clock::time_point calibration_at{};
    std::chrono::steady_clock::time_point stage_at{};
    bool stage_running = false;
};

// An amplifier that answers what a Mirel device asks when it is made and
// read: model, dictionary version, names, power, mute, bridge modes, the
// monitor flags, an unrouted route table and every parameter the device's
// table reads, with plausible values.
SimulatedAmplifier typical_amplifier(uint32_t word0, uint32_t word1);

struct ReceivedDatagram {
    std::vector<uint8_t> bytes;
    uint32_t sender_address = 0; // host order
    uint16_t sender_port = 0;
    std::chrono::steady_clock::time_point at;

    uint16_t type() const;
    uint32_t sequence() const;
    std::string hbx_text() const; // the text field of an HBX request
};

class SimulatedAmplifierPeer {
public:
    // Throws std::runtime_error outside an isolated namespace or when the
    // port cannot be bound. `threads` sockets share the port, each read by a
    // thread of its own: a site of a thousand amplifiers, each of which
    // answers on its own, is answered as fast as the backend asks. A request
    // arrives on one of them (a broadcast on every one, and is answered once).
    explicit SimulatedAmplifierPeer(int threads = 1);
    ~SimulatedAmplifierPeer();
    SimulatedAmplifierPeer(const SimulatedAmplifierPeer &) = delete;
    SimulatedAmplifierPeer &operator=(const SimulatedAmplifierPeer &) = delete;

    // Adds an amplifier; later changes go through `with_amplifier`.
    void add(const SimulatedAmplifier &amplifier);
    template <class F> void with_amplifier(uint32_t word0, uint32_t word1, F &&change) {
        std::lock_guard lock(mutex_);
        for (auto &a : amplifiers_)
            if (a.word0 == word0 && a.word1 == word1)
                change(a);
    }

    std::vector<ReceivedDatagram> received() const;
    // Received datagrams of one message type.
    std::vector<ReceivedDatagram> received_of_type(uint16_t type) const;
    void clear_received();
    // Benchmarks turn recording off so that memory stays flat.
    void set_recording(bool on);

private:
    struct PendingReply {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        uint32_t address;
        uint16_t port;
    };

    void run(int socket);
    // The replies to send at once (under the lock; they are sent after it).
    std::vector<PendingReply> handle(const ReceivedDatagram &datagram);
    void answer(SimulatedAmplifier &amplifier, const ReceivedDatagram &request,
                std::vector<std::vector<uint8_t>> &replies);

    std::vector<int> sockets_;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<SimulatedAmplifier> amplifiers_;
    // The places in amplifiers_ of each id (word0 << 32 | word1): a site of
    // a thousand amplifiers is answered without a look at every one.
    std::map<uint64_t, std::vector<size_t>> places_of_id_;
    std::vector<ReceivedDatagram> received_;
    bool recording_ = true;
    // (source id, sequence) of the requests of amplifiers that answer only a
    // later copy.
    std::map<std::pair<uint64_t, uint32_t>, int> copies_seen_;
    std::vector<PendingReply> pending_;
    std::mt19937 random_{20261214};
    std::vector<std::thread> threads_;
};

// Builds a device's 15 monitor words or other fixtures in tests.
std::vector<uint8_t> little_endian_word(uint32_t word);

} // namespace tovo_test
