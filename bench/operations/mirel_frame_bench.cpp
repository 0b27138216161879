// Cost of reading a whole Mirel frame, side by side in one run: get_frame
// against a simulated amplifier that answers at once, and the very exchanges
// that get_frame put on the wire (recorded by the simulated amplifier) made
// back to back through the bare driver, each on a fresh port as the device
// makes them. The ratio is what the device and operation layers add.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/operations/mirel_frame_bench
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/operations/mirel_bench_support.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "driver/eth_port.h"
#include "driver/ethport_message.h"
#include "driver/status_codes.h"
#include "operations/frame_reading.h"
#include "tests/driver/driver_test_support.h"

namespace {

constexpr int kFramesPerBatch = 40;
constexpr int kBatches = 7;

// One exchange as the amplifier received it: an HBX text or an R36 packet.
struct exchange {
    std::uint16_t type = 0;
    std::string text;
    R36SPI::R36PacketImage packet{};
};

std::uint32_t read_u32_be(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

std::uint64_t source_of(const tovo_test::ReceivedDatagram &datagram) {
    std::uint64_t id = 0;
    std::memcpy(&id, datagram.bytes.data(), sizeof id);
    return id;
}

// The distinct exchanges among the received datagrams (a resent copy has
// the source id and sequence of its first); `copies` counts resent ones.
std::vector<exchange> exchanges_of(const std::vector<tovo_test::ReceivedDatagram> &received,
                                   int &copies) {
    std::vector<exchange> out;
    std::set<std::pair<std::uint64_t, std::uint32_t>> seen;
    copies = 0;
    for (const tovo_test::ReceivedDatagram &datagram : received) {
        if (datagram.bytes.size() < R36SPI::kHeaderSize + 4)
            continue;
        if (!seen.insert({source_of(datagram), datagram.sequence()}).second) {
            ++copies;
            continue;
        }
        exchange e;
        e.type = datagram.type();
        if (e.type == R36SPI::kTypeHbx) {
            e.text = datagram.hbx_text();
        } else if (e.type == R36SPI::kTypeR36) {
            const std::size_t words = datagram.bytes[R36SPI::kPayloadOffset + 1];
            for (std::size_t i = 0; i < words && i < e.packet.size(); ++i)
                e.packet[i] = read_u32_be(datagram.bytes, R36SPI::kPayloadOffset + 4 * i);
        } else {
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The exchanges back to back through the bare driver; answers how many
// failed.
int replay(const std::vector<exchange> &exchanges, const MirelDeviceId &amplifier) {
    int failures = 0;
    for (const exchange &e : exchanges) {
        R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
        port.Connect(amplifier);
        if (e.type == R36SPI::kTypeHbx) {
            std::string reply;
            failures += port.TransceiveHbx(e.text, reply) != R36SPI::kStatusOk;
        } else {
            R36SPI::R36PacketImage reply{};
            failures += port.TransceivePacket(e.packet, reply) != R36SPI::kStatusOk;
        }
    }
    return failures;
}

// Reads the frame; the rows it queues are dropped, as the transactor's work
// is not part of the read. Answers get_frame's code.
std::uint32_t read_frame(const std::shared_ptr<orv::amp::device> &device, const orv::model &request,
                         orv::api &service) {
    const std::uint32_t code = orv::get_frame(device, request, service);
    orv::table_update dropped;
    while (service.transaction_queue.size() > 0 && service.transaction_queue.pop(dropped)) {
    }
    return code;
}

int run() {
    tovo_test::CapturedLog log; // the device and the driver log as in the backend
    tovo_bench::require_log_written();
    tovo_test::SimulatedAmplifierPeer peer;
    const MirelDeviceId amplifier = tovo_bench::amplifier_id(1);
    peer.add(tovo_test::typical_amplifier(amplifier.word0, amplifier.word1));
    orv::amp::set_network_interface(tovo_test::host_side_address);

    orv::api service;
    for (const char *table : {"requests", "frames", "channels"})
        service.add_generic_model(table);
    tovo_bench::insert_bound_frame(service, 1);
    auto device = std::make_shared<orv::amp::mirel_device>(amplifier);
    const orv::model request = tovo_bench::frame_request("get", 1);

    // One recorded read gives the exchanges; a second shows they repeat.
    const std::uint32_t first_code = read_frame(device, request, service);
    peer.clear_received();
    const std::uint32_t code = read_frame(device, request, service);
    int copies = 0;
    const std::vector<exchange> exchanges = exchanges_of(peer.received(), copies);
    peer.set_recording(false);
    if (first_code != 0 || code != 0 || exchanges.empty())
        return tovo_bench::measurement_failed(
            "get_frame failed (codes " + std::to_string(first_code) + " and " +
            std::to_string(code) + ", " + std::to_string(exchanges.size()) + " exchanges)");
    int hbx = 0;
    for (const exchange &e : exchanges)
        hbx += e.type == R36SPI::kTypeHbx;

    // Batches alternate between the two so that load from elsewhere on the
    // machine falls on both alike; the medians are compared. A failed read
    // or exchange times a timeout or a shorter read, not the frame read the
    // ratio stands for: the measurement ends there.
    std::vector<double> frames_ms;
    std::vector<double> bare_ms;
    const auto failed = [](int frame_failures, int bare_failures) {
        return tovo_bench::measurement_failed(std::to_string(frame_failures) + " get_frame and " +
                                              std::to_string(bare_failures) +
                                              " bare exchanges failed");
    };
    if (const int warm_up = replay(exchanges, amplifier))
        return failed(0, warm_up);
    for (int batch = 0; batch < kBatches; ++batch) {
        int frame_failures = 0;
        double start = tovo_bench::monotonic_ms();
        for (int i = 0; i < kFramesPerBatch; ++i)
            frame_failures += read_frame(device, request, service) != 0;
        frames_ms.push_back((tovo_bench::monotonic_ms() - start) / kFramesPerBatch);
        int bare_failures = 0;
        start = tovo_bench::monotonic_ms();
        for (int i = 0; i < kFramesPerBatch; ++i)
            bare_failures += replay(exchanges, amplifier);
        bare_ms.push_back((tovo_bench::monotonic_ms() - start) / kFramesPerBatch);
        if (frame_failures || bare_failures)
            return failed(frame_failures, bare_failures);
    }
    const double frame = tovo_bench::median(frames_ms);
    const double bare = tovo_bench::median(bare_ms);
    std::printf("full get_frame of a Mirel frame against its bare exchanges (median of %d "
                "batches of %d):\n",
                kBatches, kFramesPerBatch);
    std::printf("  exchanges of one get_frame        %6zu  (%d HBX, %zu R36, %d resent)\n",
                exchanges.size(), hbx, exchanges.size() - static_cast<std::size_t>(hbx), copies);
    std::printf("  bare exchanges back to back     %8.3f ms  (%.1f us per exchange)\n", bare,
                bare * 1000.0 / static_cast<double>(exchanges.size()));
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    std::printf("  get_frame                       %8.3f ms  ratio %s\n", frame,
                verdicts.judge({tovo_bench::bound::at_most, 1.3}, frame / bare, 2).c_str());
    return verdicts.finish();
}

} // namespace

int main() {
    tovo_bench::require_isolation();
    return tovo_bench::run_guarded(run);
}
