// A large site run by a backend that a desktop session started: its soft
// open-file limit is 1024, its hard limit higher, or 1024 too. Importing
// 1,500 Mirel frames (whose first monitoring round asks every amplifier at
// once, a socket per exchange) and monitoring 64 Tesira servers of 16
// amplifiers (a connection per amplifier) must not fail an exchange, a save
// or a page request for want of a descriptor. Each case runs in a network
// namespace of its own, against the real backend and simulated peers.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/mirel_backend.h"
#include "tests/operations/tesira_site.h"
#include "tests/support/occurrences.h"
#include "tests/web/large_project.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

// The descriptors a process holds now; 0 when its folder cannot be read.
int open_descriptors(pid_t pid) {
    DIR *folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr)
        return 0;
    int count = 0;
    while (const dirent *entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    return count;
}

// Counts the backend's descriptors every 20 ms on a thread of its own and
// keeps the most seen.
class descriptor_watch {
public:
    explicit descriptor_watch(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), open_descriptors(pid));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~descriptor_watch() {
        stop_ = true;
        thread_.join();
    }
    int peak() const { return peak_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread thread_;
};

// Reads a page's texts for as long as it lives, as a browser does, and keeps
// the short ones (status words, requests' events).
class listening_page {
public:
    listening_page() : reader_([this] { read(); }) {}
    ~listening_page() {
        stop_ = true;
        reader_.join();
    }
    bool closed() const { return closed_; }
    bool heard(const std::string &part) {
        std::lock_guard lock(mutex_);
        return std::any_of(kept_.begin(), kept_.end(), [&](const std::string &text) {
            return text.find(part) != std::string::npos;
        });
    }

private:
    void read() {
        while (!stop_ && !closed_) {
            const auto text = page_.next_text(std::chrono::milliseconds(200));
            if (page_.closed()) {
                closed_ = true;
                return;
            }
            std::lock_guard lock(mutex_);
            if (text && text->size() < 4096)
                kept_.push_back(*text);
        }
    }

    websocket_client page_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<std::string> kept_;
    std::thread reader_;
};

// The lines of the backend's log that tell of a descriptor it could not get,
// read line by line (the log of a large site runs to many megabytes, and is
// rotated once it passes 64 MiB: the rotated part is read first).
struct descriptor_failures {
    std::size_t too_many_open_files = 0;
    std::size_t saves_failed = 0;
    std::string first;
    // What the backend said of its descriptors: its limit, and each shortage.
    std::vector<std::string> said;
};

void note_line(descriptor_failures &found, const std::string &line) {
    const bool descriptors = line.find("Too many open files") != std::string::npos ||
                             line.find("Failed create tcp socket") != std::string::npos;
    if (descriptors && found.too_many_open_files++ == 0)
        found.first = line;
    if (line.find("Could not save") != std::string::npos)
        ++found.saves_failed;
    if ((line.find("Descriptors: ") != std::string::npos ||
         line.find("Open-file limit: ") != std::string::npos) &&
        found.said.size() < 8)
        found.said.push_back(line);
    if (line.find("Device sockets held at most") != std::string::npos)
        found.said.push_back(line);
}

descriptor_failures failures_in_log(const backend_process &backend) {
    descriptor_failures found;
    for (const std::string &path : {backend.log_path() + ".1", backend.log_path()}) {
        std::ifstream log(path);
        for (std::string line; std::getline(log, line);)
            note_line(found, line);
    }
    return found;
}

// What the stop logged of the device sockets held at once.
void print_use_at_stop(const backend_process &backend) {
    for (const std::string &line : failures_in_log(backend).said)
        if (line.find("Device sockets held at most") != std::string::npos)
            std::printf("[ measured ] %s\n", line.c_str());
}

// The limit a case gives the backend at its start, soft and hard.
struct open_file_limit {
    const char *name;
    unsigned long soft;
    unsigned long hard;
};

const open_file_limit desktop_session{"DesktopSession", 1024, 8192};
const open_file_limit hard_limit_1024{"HardLimit1024", 1024, 1024};

void PrintTo(const open_file_limit &limit, std::ostream *out) {
    *out << limit.soft << ":" << limit.hard;
}

std::string limit_name(const ::testing::TestParamInfo<open_file_limit> &info) {
    return info.param.name;
}

// Lists a large table at most once a second (reading it more often would
// load the backend more than its monitoring does), and counts every list
// that was not answered.
class paced_listing {
public:
    explicit paced_listing(std::string path) : path_(std::move(path)) {}
    // The reply's body of the last list, listed again once a second.
    const std::string &body() {
        if (clock::now() < next_)
            return body_;
        next_ = clock::now() + std::chrono::seconds(1);
        const auto reply = request("GET", path_, "", {}, std::chrono::seconds(30));
        ++asked_;
        if (reply.status == 200)
            body_ = reply.body;
        else
            ++unanswered_;
        // The page itself, served from a file: a descriptor too.
        const auto page = request("GET", "/", "", {}, std::chrono::seconds(30));
        ++asked_;
        if (page.status != 200)
            ++unanswered_;
        return body_;
    }
    int asked() const { return asked_; }
    int unanswered() const { return unanswered_; }

private:
    std::string path_;
    std::string body_;
    clock::time_point next_ = clock::now();
    int asked_ = 0;
    int unanswered_ = 0;
};

std::size_t frames_online(const std::string &frames) {
    return occurrences(frames, "\"mon_network_status\": \"online\"") +
           occurrences(frames, "\"mon_network_status\":\"online\"");
}

// How many of a site's amplifiers showed online, and after how long.
struct online_amplifiers {
    bool all_online = false;
    // The least shown online once all were, or the most before the wait ended.
    std::size_t online = 0;
    // Seconds from `began` to the end of the wait for all.
    double online_s = 0;
};

// Waits (up to `bound`) until the list shows all `count` amplifiers online,
// then lists a few more rounds: amplifiers that showed online must stay so.
online_amplifiers online_and_staying(paced_listing &listing, int count,
                                     std::chrono::milliseconds bound, clock::time_point began) {
    online_amplifiers seen;
    seen.all_online = eventually(
        [&] {
            seen.online = frames_online(listing.body());
            return seen.online == static_cast<std::size_t>(count);
        },
        bound);
    seen.online_s = seconds_since(began);
    const auto settle_end = clock::now() + 5s;
    while (clock::now() < settle_end)
        seen.online = std::min(seen.online, frames_online(listing.body()));
    return seen;
}

// All `count` amplifiers online and staying so, with no descriptor refused,
// no save failed, and no failed save told to the page.
void expect_online_without_failure(const online_amplifiers &seen, int count,
                                   const descriptor_failures &failures, listening_page &page) {
    EXPECT_TRUE(seen.all_online) << seen.online << " of " << count << " online";
    EXPECT_EQ(seen.online, static_cast<std::size_t>(count)) << "amplifiers fell offline again";
    EXPECT_EQ(failures.too_many_open_files, 0u) << failures.first;
    EXPECT_EQ(failures.saves_failed, 0u);
    EXPECT_FALSE(page.heard("save_failed"));
}

class MirelImportWithinLimit : public mirel_backend,
                               public ::testing::WithParamInterface<open_file_limit> {};

// 1,500 answering amplifiers imported through the page: the import ends, its
// save and the later ones succeed, the page hears no "save_failed", every
// list the page asks for is answered, and every amplifier shows online.
TEST_P(MirelImportWithinLimit, FifteenHundredFramesImportedComeOnlineWithoutAFailure) {
    // Under the sanitizers the backend keeps up with some 800 amplifiers
    // monitored once a second, still more than a hard limit of 1024 leaves
    // their sockets: the places run short all the same.
    constexpr int count = sanitizer_slowdown > 1 ? 800 : 1500;
    constexpr std::uint32_t first = 0x100;
    for (int n = 0; n < count; ++n)
        amplifiers.add(typical_amplifier(vendor, first + static_cast<std::uint32_t>(n)));
    amplifiers.set_recording(false);
    backend.set_open_file_limit(GetParam().soft, GetParam().hard);
    start(empty_project);
    if (HasFatalFailure())
        return;
    descriptor_watch descriptors(backend.pid());
    listening_page page;
    ASSERT_TRUE(eventually([&] { return page.heard("new front end connected"); }, 10s));

    started_import import_job;
    ASSERT_NO_FATAL_FAILURE(
        start_import(large_mirel_project(count, first, host_side_address), import_job));
    const clock::time_point began = import_job.began;

    const std::string outcome = import_job.outcome();
    const bool ended = eventually([&] { return page.heard("sigwaitdone") && page.heard(outcome); },
                                  60s * sanitizer_slowdown);
    const double outcome_s = seconds_since(began);
    EXPECT_TRUE(ended) << "the import's outcome was not heard";

    paced_listing frames("/frames");
    const online_amplifiers seen =
        online_and_staying(frames, count, 120s * sanitizer_slowdown, began);

    const descriptor_failures failures = failures_in_log(backend);
    std::printf("[ measured ] limit %lu:%lu: outcome after %.1f s, %zu of %d online after %.1f s; "
                "peak descriptors %d; %zu descriptor failures, %zu failed saves; %d of %d "
                "page requests unanswered\n",
                GetParam().soft, GetParam().hard, outcome_s, seen.online, count, seen.online_s,
                descriptors.peak(), failures.too_many_open_files, failures.saves_failed,
                frames.unanswered(), frames.asked());
    for (const std::string &line : failures.said)
        std::printf("[ measured ] %s\n", line.c_str());
    expect_online_without_failure(seen, count, failures, page);
    EXPECT_FALSE(page.closed());
    EXPECT_EQ(frames.unanswered(), 0);
    EXPECT_LE(descriptors.peak(), static_cast<int>(GetParam().hard));
    EXPECT_EQ(backend.stop(60s), 0) << "the stop's save failed";
    print_use_at_stop(backend);
}

INSTANTIATE_TEST_SUITE_P(Limits, MirelImportWithinLimit,
                         ::testing::Values(desktop_session, hard_limit_1024), limit_name);

// 64 Tesira servers of 16 answering amplifiers, a connection each, started
// by a desktop session: all online, pages answered, the stop's save kept.
class TesiraSiteWithinLimit : public device_backend {};

TEST_F(TesiraSiteWithinLimit, SixtyFourServersOfSixteenAllLive) {
    constexpr int server_count = 64;
    constexpr int hosted = 16;
    constexpr int count = server_count * hosted;
    tesira_site site(server_count, hosted, "A");
    const auto &frames = site.frames;
    backend.set_open_file_limit(desktop_session.soft, desktop_session.hard);
    const clock::time_point began = clock::now();
    start(project_of_frames(frames).c_str());
    if (HasFatalFailure())
        return;
    descriptor_watch descriptors(backend.pid());
    listening_page page;

    paced_listing listing("/frames");
    const online_amplifiers seen =
        online_and_staying(listing, count, 150s * sanitizer_slowdown, began);
    // A change the autosave writes.
    const auto edited = request("PUT", "/frames/1", json_object({{"id", "1"}, {"name", "edited"}}));
    EXPECT_EQ(edited.status, 200) << edited.raw;
    const std::string saved = backend.folder() + "/configuration_tovo.xml";
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
            text = backend.read_file(saved);
            return text.find("<name>edited</name>") != std::string::npos;
        },
        60s * sanitizer_slowdown))
        << "the autosave never wrote the change to " << saved << ":\n"
        << text.substr(0, 2000);

    const descriptor_failures failures = failures_in_log(backend);
    std::printf("[ measured ] %d Tesira amplifiers, limit %lu:%lu: %zu online after %.1f s; peak "
                "descriptors %d; %zu descriptor failures, %zu failed saves; %d of %d page "
                "requests unanswered\n",
                count, desktop_session.soft, desktop_session.hard, seen.online, seen.online_s,
                descriptors.peak(), failures.too_many_open_files, failures.saves_failed,
                listing.unanswered(), listing.asked());
    for (const std::string &line : failures.said)
        std::printf("[ measured ] %s\n", line.c_str());
    expect_online_without_failure(seen, count, failures, page);
    EXPECT_EQ(listing.unanswered(), 0);
    EXPECT_EQ(backend.stop(60s), 0) << "the stop's save failed";
    print_use_at_stop(backend);
}

// A site larger than a hard open-file limit lets the backend connect: the
// amplifiers past the connections' share are not asked at all. Their rows
// must say so, not pass them off as dead amplifiers, and the log must say
// once how many and why, not once per amplifier that it "does not answer".
// 64 servers of 16 at a limit of 1024 is the site as installed; 8 servers at
// 512 shows the same in a fraction of the time.
struct site_past_limit {
    const char *name;
    int server_count;
    unsigned long limit;
    // Whether the case ends the shortage too (servers that held connections
    // go away) and waits for the amplifiers not asked to be asked.
    bool ends_shortage;
};

void PrintTo(const site_past_limit &site, std::ostream *out) {
    *out << site.server_count << " servers at " << site.limit;
}

class TesiraSitePastTheLimit : public device_backend,
                               public ::testing::WithParamInterface<site_past_limit> {
protected:
    void expect_asked_once_places_free(tesira_site &site, int hosted, std::size_t not_connected);
};

// The connections' share the backend logged at its start; 0 when not found.
std::size_t connection_places_logged(const std::string &log) {
    const std::string before = "connections that stay open ";
    const std::size_t at = log.find(before);
    return at == std::string::npos ? 0 : std::stoul(log.substr(at + before.size()));
}

// The servers the site's tag prefix numbers ("A3_16" is on server 3).
int server_of(const std::string &tag) {
    return tag.size() > 1 ? std::atoi(tag.c_str() + 1) : 0;
}

// The first servers go away, enough of them that their connections' places
// cover every amplifier not asked: at its next try each is asked, answers,
// and its reason goes; the log says that none is left unasked.
void TesiraSitePastTheLimit::expect_asked_once_places_free(tesira_site &site, int hosted,
                                                           std::size_t not_connected) {
    const int stopped = static_cast<int>(not_connected) / hosted + 2;
    ASSERT_LT(stopped, static_cast<int>(site.servers.size()));
    for (int k = 0; k < stopped; ++k)
        site.servers[static_cast<std::size_t>(k)].reset();
    const std::size_t remaining = (site.servers.size() - static_cast<std::size_t>(stopped)) *
                                  static_cast<std::size_t>(hosted);
    std::size_t online_again = 0;
    std::string left;
    const bool asked = eventually(
        [&] {
            online_again = 0;
            left.clear();
            for (const ptree &frame : rows("frames")) {
                if (server_of(attribute(frame, "device_id")) <= stopped)
                    continue;
                if (attribute(frame, "mon_network_status") == "online" &&
                    attribute(frame, "mon_frame_reason").empty())
                    ++online_again;
                else
                    left = attribute(frame, "device_id") + ": " +
                           attribute(frame, "mon_network_status") + ", \"" +
                           attribute(frame, "mon_frame_reason") + "\"";
            }
            return online_again == remaining;
        },
        120s * sanitizer_slowdown);
    EXPECT_TRUE(asked) << online_again << " of " << remaining
                       << " amplifiers of the servers left online; one not: " << left;
    EXPECT_TRUE(
        eventually([&] { return !log_lines_with("Amplifiers not asked: none now").empty(); }, 30s))
        << log_lines_with("Amplifiers not asked");
}

TEST_P(TesiraSitePastTheLimit, AmplifiersNotConnectedSaySoOnTheirRowsAndOnceInTheLog) {
    const int server_count = GetParam().server_count;
    constexpr int hosted = 16;
    const int count = server_count * hosted;
    const unsigned long limit = GetParam().limit;
    const std::string reason =
        "not connected: this computer's open-file limit (" + std::to_string(limit) + ")";
    tesira_site site(server_count, hosted, "A");
    backend.set_open_file_limit(limit, limit);
    start(project_of_frames(site.frames).c_str());
    if (HasFatalFailure())
        return;
    const std::size_t connected = connection_places_logged(backend.read_log());
    ASSERT_GT(connected, 0u) << log_lines_with("Device sockets may hold");
    ASSERT_LT(connected, static_cast<std::size_t>(count))
        << "the limit leaves every amplifier a connection: " << log_lines_with("Device sockets");
    const std::size_t not_connected = count - connected;

    // Every amplifier past the share offline with the reason, the others online.
    std::size_t online = 0;
    std::size_t offline = 0;
    std::size_t offline_with_reason = 0;
    std::string other_reason;
    const bool settled = eventually(
        [&] {
            online = offline = offline_with_reason = 0;
            for (const ptree &frame : rows("frames")) {
                const std::string status = attribute(frame, "mon_network_status");
                online += status == "online";
                if (status != "offline")
                    continue;
                ++offline;
                if (attribute(frame, "mon_frame_reason") == reason)
                    ++offline_with_reason;
                else
                    other_reason = attribute(frame, "mon_frame_reason");
            }
            return online == connected && offline_with_reason == not_connected;
        },
        90s * sanitizer_slowdown);
    EXPECT_TRUE(settled) << online << " online, " << offline << " offline, " << offline_with_reason
                         << " of them with the reason (expected " << connected << " and "
                         << not_connected << "); another reason seen: \"" << other_reason << "\"";
    EXPECT_EQ(offline, offline_with_reason)
        << "an offline row without the reason: \"" << other_reason << "\"";

    // A read of every frame (the page's sync) asks them all once more: the
    // amplifiers not asked keep their reason, and are not called silent.
    websocket_client page;
    std::string sync_status;
    run_sync(page, "get", &sync_status);
    EXPECT_TRUE(sync_status == "done" || sync_status == "fail") << sync_status;
    std::size_t still_with_reason = 0;
    for (const ptree &frame : rows("frames"))
        still_with_reason += attribute(frame, "mon_frame_reason") == reason;
    EXPECT_EQ(still_with_reason, not_connected);

    // The channels carry their frame's reason too.
    std::size_t channels_with_reason = 0;
    for (const ptree &channel : rows("channels"))
        channels_with_reason += attribute(channel, "mon_frame_reason") == reason;
    EXPECT_EQ(channels_with_reason, 4 * not_connected);

    // One line says how many were not asked and why; none calls them silent.
    const std::string count_line = "Amplifiers not asked: " + std::to_string(not_connected) + " (";
    EXPECT_TRUE(
        eventually([&] { return !log_lines_with(count_line).empty(); }, 30s * sanitizer_slowdown))
        << log_lines_with("not asked");
    EXPECT_NE(log_lines_with(count_line).find(reason), std::string::npos)
        << log_lines_with(count_line);
    std::printf("[ measured ] %zu of %d amplifiers not connected; %s", not_connected, count,
                log_lines_with(count_line).c_str());
    const std::string called_silent = log_lines_with("does not answer: shown offline");
    EXPECT_EQ(occurrences(called_silent, "\n"), 0u)
        << "amplifiers not asked called silent, the first: "
        << called_silent.substr(0, called_silent.find('\n'));
    EXPECT_LE(occurrences(log_lines_with("Amplifiers not asked: "), "\n"), 2u)
        << log_lines_with("Amplifiers not asked: ");
    if (GetParam().ends_shortage)
        expect_asked_once_places_free(site, hosted, not_connected);
    EXPECT_EQ(backend.stop(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, TesiraSitePastTheLimit,
                         ::testing::Values(site_past_limit{"EightServersAt512", 8, 512, true},
                                           site_past_limit{"SixtyFourServersAt1024", 64, 1024,
                                                           false}),
                         [](const ::testing::TestParamInfo<site_past_limit> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace tovo_test
