// The numbering of `requests` across its top, through the real backend and
// simulated Mirel amplifiers. Monitoring makes a request per bound amplifier
// every second, so a large installation reaches id 2147483647 within weeks;
// here the backend starts its numbering a few ids below it
// (TOVO_FIRST_REQUEST_ID), and monitoring, a sync, project saves, a job
// registration and a frame edit go on across the top as before. Each case
// runs in a network namespace of its own.
#include "tests/operations/mirel_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tovo_test {
namespace {

class RequestIdsAcrossTheTop : public mirel_backend {
protected:
    static constexpr long long top = 2147483647;
    // Discovery and its download take about ten ids; monitoring three
    // amplifiers takes four a second after that.
    static constexpr long long first_id = top - 30;

    RequestIdsAcrossTheTop() {
        for (std::uint32_t word1 : {0x1fu, 0x20u, 0x21u})
            amplifiers.add(typical_amplifier(vendor, word1));
        backend.add_environment("TOVO_FIRST_REQUEST_ID=" + std::to_string(first_id));
    }

    // The ids `requests` lists; a repeated one is reported.
    std::set<long long> listed_request_ids() {
        std::set<long long> ids;
        for (const ptree &r : rows("requests")) {
            const long long id = std::atoll(attribute(r, "id").c_str());
            EXPECT_TRUE(ids.insert(id).second) << "two requests listed with id " << id;
        }
        return ids;
    }
};

TEST_F(RequestIdsAcrossTheTop, MonitoringSyncsSavesAndEditsGoOnPastTheTop) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    const std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    // The download stays among the transactions, with an id near the top.
    std::string download;
    for (const ptree &r : rows("requests"))
        if (attribute(r, "direction") == "get")
            download = attribute(r, "id");
    ASSERT_GE(std::atoll(download.c_str()), first_id);

    // Monitoring takes the numbering round the top within seconds.
    ASSERT_TRUE(eventually(
        [&] {
            const std::set<long long> ids = listed_request_ids();
            return !ids.empty() && *ids.begin() < first_id;
        },
        30s))
        << backend.read_log();

    // Its passes go on: a live value still follows its amplifier.
    const std::uint32_t followed = 0x1f;
    const std::string channel = channel_ids(found.at(name_of(followed)))[0];
    amplifiers.with_amplifier(
        vendor, followed, [](SimulatedAmplifier &a) { a.text_replies["Dev.Pwr.Temp?1"] = "77"; });
    EXPECT_TRUE(wait_for_attribute("channels", channel, "temperature", "77", 15s));

    // And so does the page's work.
    run_sync(page, "get");
    EXPECT_EQ(run_job(page, {{"method", "export_config"},
                             {"mode", "save_as"},
                             {"filename", "wrapped.xml"},
                             {"project", "Wrapped"},
                             {"overwrite", "true"}}),
              "done");
    EXPECT_EQ(run_job(page, {{"method", "export_config"}, {"mode", "save"}}), "done");
    const auto registered = request("POST", "/api/job/register/", "{\"method\":\"export_config\"}");
    EXPECT_EQ(registered.status, 200) << registered.raw;
    const std::string frame = found.at(name_of(followed));
    const auto edited =
        request("PUT", "/frames/" + frame, "{\"id\":\"" + frame + "\",\"name\":\"Renamed\"}");
    EXPECT_EQ(edited.status, 200) << edited.raw;
    EXPECT_EQ(attribute(row("frames", frame), "name"), "Renamed");

    // The download near the top kept its id and its row.
    const ptree kept = row("requests", download);
    EXPECT_EQ(attribute(kept, "direction"), "get");
    EXPECT_EQ(attribute(kept, "status"), "done");
    listed_request_ids();
    EXPECT_EQ(log_count(backend, "Invalid model id"), 0u) << backend.read_log();
    EXPECT_EQ(log_count(backend, "Monitor cycle failed"), 0u);
    EXPECT_EQ(log_count(backend, "Model id already exists"), 0u);
}

} // namespace
} // namespace tovo_test
