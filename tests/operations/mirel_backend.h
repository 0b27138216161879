#pragma once
// A real backend with simulated Mirel amplifiers on the test's own network:
// the amplifiers listen on the device side of the veth pair and the backend
// discovers them through its host side, 198.51.100.1. The helpers read what
// the page and the amplifiers see.
#include "tests/driver/simulated_amplifier.h"
#include "tests/operations/device_backend.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

class mirel_backend : public device_backend {
protected:
    // `peer_threads`: the simulated amplifiers' threads (a large site's
    // answers come as fast as the backend asks with a few).
    explicit mirel_backend(int peer_threads = 1) : amplifiers(peer_threads) {}

    static constexpr std::uint32_t vendor = 0x2a;

    static std::string name_of(std::uint32_t word1) {
        char name[32];
        std::snprintf(name, sizeof name, "%08x:%08x", vendor, word1);
        return name;
    }

    // `count` typical amplifiers from `first` on (`first`, `first` + 1, ...),
    // and the frames of a project bound to them (frame n to the n-th).
    std::vector<std::vector<std::pair<std::string, std::string>>>
    add_bound_amplifiers(std::uint32_t first, int count) {
        std::vector<std::vector<std::pair<std::string, std::string>>> frames;
        for (int n = 0; n < count; ++n) {
            const std::uint32_t word1 = first + static_cast<std::uint32_t>(n);
            amplifiers.add(typical_amplifier(vendor, word1));
            frames.push_back(
                {{"frame_type", "mirel"}, {"device_id", name_of(word1)}, {"module_class", "5"}});
        }
        return frames;
    }

    // Discovery through the page: the new frames are downloaded at once.
    // The ids of the discovered frames by device name.
    std::map<std::string, std::string> discover(websocket_client &page) {
        std::string id;
        const std::string heard =
            run_job(page, {{"method", "refresh"}, {"network_interface", host_side_address}}, &id);
        EXPECT_EQ(heard, "start") << "a refresh that finds amplifiers becomes a download";
        EXPECT_EQ(wait_for_request_end(id, 30s), "done") << backend.read_log();
        std::map<std::string, std::string> frames;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "__origin__") == "discovery")
                frames[attribute(frame, "device_id")] = attribute(frame, "id");
        return frames;
    }

    // The stored reply of one amplifier to a query, as its settings left it.
    std::string stored_reply(std::uint32_t word1, const std::string &query) {
        std::string reply;
        amplifiers.with_amplifier(vendor, word1, [&](SimulatedAmplifier &a) {
            const auto found = a.text_replies.find(query);
            reply = found == a.text_replies.end() ? "<none>" : found->second;
        });
        return reply;
    }

    // How many HBX requests with this text (or, with `prefix`, starting with
    // it) reached one amplifier.
    int hbx_commands(std::uint32_t word1, const std::string &text, bool prefix = false) {
        int count = 0;
        for (const ReceivedDatagram &datagram : amplifiers.received())
            if (datagram.bytes.size() >= 16 && word_at(datagram, 12) == word1 &&
                (prefix ? datagram.hbx_text().rfind(text, 0) == 0 : datagram.hbx_text() == text))
                ++count;
        return count;
    }

    static std::uint32_t word_at(const ReceivedDatagram &datagram, std::size_t offset) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i)
            word |= std::uint32_t{datagram.bytes[offset + i]} << (8 * i);
        return word;
    }

    SimulatedAmplifierPeer amplifiers;
};

} // namespace tovo_test
