#pragma once
// A Mirel device over real UDP against one simulated amplifier, in the
// test's own network namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue/mirel_param_table.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/network_namespace.h"

namespace tovo_test {

inline constexpr MirelDeviceId amplifier_id{0x0000002A, 0x0000001F, 5};

// The table row serving `key` on the frame (channel -1) or a channel.
inline orv::amp::param_descriptor mirel_row(const std::string &key, int channel = -1) {
    for (const auto &row : orv::amp::mirel_param_rows())
        if (row.descriptor.key == key && row.descriptor.channel == channel)
            return row.descriptor;
    ADD_FAILURE() << "no row " << key << " channel " << channel;
    return {};
}

class MirelDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::amp::set_network_interface(host_side_address);
        peer.add(typical_amplifier(amplifier_id.word0, amplifier_id.word1));
    }

    // A device made now, the exchanges of its construction forgotten.
    std::unique_ptr<orv::amp::mirel_device> make_device() {
        auto device = std::make_unique<orv::amp::mirel_device>(amplifier_id);
        peer.clear_received();
        return device;
    }

    template <class F> void change_amplifier(F &&change) {
        peer.with_amplifier(amplifier_id.word0, amplifier_id.word1, std::forward<F>(change));
    }

    // The HBX texts the amplifier received, in order.
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> texts;
        for (const auto &d : peer.received_of_type(701))
            texts.push_back(d.hbx_text());
        return texts;
    }
    // Without the retries of one request (the same text sent again).
    std::vector<std::string> sent_commands() const {
        std::vector<std::string> texts;
        uint32_t last_sequence = 0;
        for (const auto &d : peer.received_of_type(701)) {
            if (!texts.empty() && d.sequence() == last_sequence)
                continue;
            last_sequence = d.sequence();
            texts.push_back(d.hbx_text());
        }
        return texts;
    }
    size_t r36_requests() const { return peer.received_of_type(702).size(); }

    CapturedLog log;
    SimulatedAmplifierPeer peer;
};

} // namespace tovo_test
