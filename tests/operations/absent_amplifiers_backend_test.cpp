// A project prepared in the office, of amplifiers that are not there: loaded
// on a PC whose network none of them answers on, it must load in seconds,
// show every amplifier offline soon after, find those that appear later,
// and keep the page that waits for it informed. Runs in a network namespace
// of its own, against the real backend.
#include "backend/service/monitoring_pace.h"
#include "tests/operations/mirel_backend.h"
#include "tests/support/occurrences.h"
#include "tests/support/process_status.h"
#include "tests/web/large_project.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Reads a page's texts on a thread of its own for as long as it lives, as a
// browser does, and keeps what the test asks about.
class reading_page {
public:
    reading_page() : reader_([this] { read(); }) {}
    ~reading_page() {
        stop_ = true;
        reader_.join();
    }
    bool closed() const { return closed_; }
    std::size_t texts() const { return texts_; }
    bool heard(const std::string &part) {
        std::lock_guard lock(mutex_);
        for (const std::string &text : kept_)
            if (text.find(part) != std::string::npos)
                return true;
        return false;
    }
    bool connected() {
        std::lock_guard lock(mutex_);
        return greeted_;
    }

private:
    void read() {
        while (!stop_ && !closed_) {
            const auto text = page_.next_text(200ms);
            if (page_.closed()) {
                closed_ = true;
                return;
            }
            if (!text)
                continue;
            ++texts_;
            std::lock_guard lock(mutex_);
            if (*text == "new front end connected")
                greeted_ = true;
            // Status words and the requests' events; not the rows' events.
            if (text->size() < 4096)
                kept_.push_back(*text);
        }
    }

    websocket_client page_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> texts_{0};
    std::mutex mutex_;
    std::vector<std::string> kept_;
    bool greeted_ = false;
    std::thread reader_;
};

class AbsentAmplifiers : public mirel_backend {
protected:
    // The frames whose `mon_network_status` is `status`, counted in the
    // reply rather than parsed (the table is megabytes). Asked twice a
    // second at most, so that the asking does not load the backend.
    std::size_t frames_with_status(const std::string &status) {
        std::this_thread::sleep_for(500ms);
        const auto reply = request("GET", "/frames", "", {}, 30s);
        if (reply.status != 200)
            return 0;
        return occurrences(reply.body, "\"mon_network_status\": \"" + status + "\"") +
               occurrences(reply.body, "\"mon_network_status\":\"" + status + "\"");
    }

    // The highest thread count and resident size of the backend seen so far.
    void sample() {
        peak_threads = std::max(peak_threads, status_field(backend.pid(), "Threads"));
        peak_rss_kib = std::max(peak_rss_kib, status_field(backend.pid(), "VmRSS"));
    }

    long peak_threads = 0;
    long peak_rss_kib = 0;
};

// 1,500 amplifiers, none of which answers, but for three that appear once
// the others show offline.
TEST_F(AbsentAmplifiers, ALargeProjectOfSilentAmplifiersLoadsInSecondsAndShowsThemOffline) {
    constexpr int count = 1500;
    constexpr std::uint32_t first = 0x100;
    constexpr int appearing = 3;
    for (int n = 0; n < appearing; ++n) {
        SimulatedAmplifier late = typical_amplifier(vendor, first + static_cast<std::uint32_t>(n));
        late.behaviour.fault = ReplyFault::silent;
        amplifiers.add(late);
    }
    amplifiers.set_recording(false);
    start(empty_project);
    reading_page page;
    ASSERT_TRUE(eventually([&] { return page.connected(); }, 10s));

    const std::string project = large_mirel_project(count, first, "10.20.30.40");
    std::printf("project: %.1f MB\n", static_cast<double>(project.size()) / 1e6);

    started_import import_job;
    ASSERT_NO_FATAL_FAILURE(start_import(project, import_job));
    const clock::time_point began = import_job.began;

    // The outcome: the request's end, heard by the page that waits for it.
    const std::string done = import_job.outcome();
    const auto outcome_bound = 30s * sanitizer_slowdown;
    const bool ended = eventually(
        [&] {
            sample();
            return page.heard("sigwaitdone") && page.heard(done);
        },
        outcome_bound);
    const double outcome_s = seconds_since(began);
    std::printf("import outcome heard after %.1f s (%s)\n", outcome_s, ended ? "yes" : "no");
    EXPECT_TRUE(ended) << "no outcome within " << outcome_bound.count() << " s";

    const auto offline_bound = 60s * sanitizer_slowdown;
    std::size_t offline = 0;
    const bool all_offline = eventually(
        [&] {
            sample();
            offline = frames_with_status("offline");
            return offline == static_cast<std::size_t>(count);
        },
        offline_bound -
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began));
    std::printf("%zu of %d frames offline after %.1f s\n", offline, count, seconds_since(began));
    EXPECT_TRUE(all_offline) << offline << " of " << count << " frames offline within "
                             << offline_bound.count() << " s";
    EXPECT_FALSE(page.closed()) << "the page was dropped after " << page.texts() << " texts";
    std::printf("page texts so far: %zu\n", page.texts());

    if (!all_offline)
        return;
    // The amplifiers that appear now are found by their retries.
    for (int n = 0; n < appearing; ++n)
        amplifiers.with_amplifier(
            vendor, first + static_cast<std::uint32_t>(n),
            [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::none; });
    const clock::time_point appeared = clock::now();
    const auto found_bound = 150s * sanitizer_slowdown;
    std::size_t online = 0;
    const bool found = eventually(
        [&] {
            sample();
            online = frames_with_status("online");
            return online == static_cast<std::size_t>(appearing);
        },
        found_bound);
    std::printf("%zu of %d appearing amplifiers online after %.1f s\n", online, appearing,
                seconds_since(appeared));
    EXPECT_TRUE(found);
    EXPECT_FALSE(page.closed()) << "the page was dropped after " << page.texts() << " texts";
    std::printf("page texts: %zu; peak threads %ld, peak resident %.1f MiB\n", page.texts(),
                peak_threads, static_cast<double>(peak_rss_kib) / 1024.0);
    // The lanes' bounds, the rebuild's 128, civetweb's 128 workers, and a
    // few dozen of the service's own and the pages' senders.
    constexpr long thread_bound = static_cast<long>(orv::monitoring_lane_thread_bound +
                                                    orv::retry_lane_thread_bound + 128 + 128 + 64);
    EXPECT_LT(peak_threads, thread_bound);
}

} // namespace
} // namespace tovo_test
