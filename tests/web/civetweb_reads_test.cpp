// The process's recv as civetweb's workers meet it: a page's frame heads are
// followed from the end of its request head, a page whose connection was read
// past its head by anyone else is refused, and every other read passes
// through untouched. The test's own thread plays a civetweb worker.
#include "backend/web/civetweb_reads.h"

#include <gtest/gtest.h>

#include <civetweb.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1u << 20;
constexpr std::uint64_t max_payload = 4 * mib;

const std::string upgrade_head = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// The head of a masked frame announcing `length` bytes.
std::string frame_head(std::uint64_t length, int opcode = 1) {
    std::string head(1, static_cast<char>(0x80 | opcode));
    if (length < 126) {
        head += static_cast<char>(0x80 | length);
    } else {
        head += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            head += static_cast<char>((length >> shift) & 0xFF);
    }
    head.append(4, '\0');
    return head;
}

// A connection's two ends: the client's, and the one the worker reads.
struct connection {
    int client = -1;
    int served = -1;
    connection() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            client = ends[0];
            served = ends[1];
        }
    }
    ~connection() {
        ::close(client);
        ::close(served);
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    bool send(const std::string &bytes) const {
        return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
};

// What one recv gave: the bytes, or the result when there were none.
struct received {
    ssize_t result;
    int error;
    std::string bytes;
};

received read_from(int fd, int flags = 0) {
    char buffer[16384];
    errno = 0;
    const ssize_t result = ::recv(fd, buffer, sizeof buffer, flags);
    const int error = errno;
    return {result, error, result > 0 ? std::string(buffer, static_cast<std::size_t>(result)) : ""};
}

// A civetweb worker on the test's thread, serving `page`.
class page_worker {
public:
    page_worker() {
        void *data = nullptr;
        orv::note_connection_reads(nullptr, &data);
    }
    ~page_worker() { orv::stop_watching_page_frames(); }

    // The connect handler: from here the connection's reads are the page's
    // frames. "" when they are followed, else why not.
    std::string becomes_page() {
        return orv::watch_page_frames(
            max_payload, [this](std::uint64_t announced) { refusals.push_back(announced); });
    }

    std::vector<std::uint64_t> refusals;
};

TEST(CivetwebReads, APageIsFollowedFromTheEndOfItsHead) {
    struct follow_case {
        const char *what;
        std::string with_head;   // in the same read as the head
        std::string after_ready; // read once the page is followed
        std::optional<std::uint64_t> refused;
    };
    const follow_case cases[] = {
        {"small frames", frame_head(3) + "abc", frame_head(5) + "hello", std::nullopt},
        {"a frame of 64 MiB", "", frame_head(64 * mib), 64 * mib},
        {"a frame of 64 MiB read with the head", frame_head(64 * mib), "", 64 * mib},
        {"a frame of 64 MiB behind a small one", frame_head(3) + "abc",
         frame_head(2) + "ab" + frame_head(64 * mib), 64 * mib},
        {"a ping of 126 bytes", "", frame_head(126, 9), 126},
    };
    for (const auto &c : cases) {
        connection page;
        page_worker worker;
        ASSERT_TRUE(page.send(upgrade_head + c.with_head)) << c.what;
        EXPECT_EQ(read_from(page.served).bytes, upgrade_head + c.with_head) << c.what;
        ASSERT_EQ(worker.becomes_page(), "") << c.what;
        if (!c.after_ready.empty()) {
            ASSERT_TRUE(page.send(c.after_ready)) << c.what;
        }
        const received next = read_from(page.served, MSG_DONTWAIT);
        if (c.refused) {
            EXPECT_EQ(next.result, 0) << c.what << ": the page's reads end";
            EXPECT_EQ(worker.refusals, std::vector<std::uint64_t>{*c.refused}) << c.what;
            // And stay ended: nothing more of what the page sends is taken.
            page.send("more");
            EXPECT_EQ(read_from(page.served).result, 0) << c.what;
            EXPECT_EQ(worker.refusals.size(), 1u) << c.what << ": refused once";
        } else {
            EXPECT_EQ(next.bytes, c.after_ready) << c.what;
            EXPECT_TRUE(worker.refusals.empty()) << c.what;
        }
    }
}

// Bytes past the head that someone read before the connection became a
// page (a request's body thrown away) were never seen by civetweb's frame
// reader: the heads followed would be out of step with what it reads.
TEST(CivetwebReads, APageWhoseConnectionWasReadPastItsHeadIsRefused) {
    struct past_head_case {
        const char *what;
        std::vector<std::string> reads; // each sent and read on its own
    };
    const past_head_case cases[] = {
        {"a frame head read after the head", {upgrade_head, frame_head(3 * mib)}},
        {"a byte read after the head", {upgrade_head, "x"}},
        {"the head's last byte, then more",
         {upgrade_head.substr(0, upgrade_head.size() - 1),
          upgrade_head.substr(upgrade_head.size() - 1), "x"}},
    };
    for (const auto &c : cases) {
        connection page;
        page_worker worker;
        for (const auto &part : c.reads) {
            ASSERT_TRUE(page.send(part)) << c.what;
            EXPECT_EQ(read_from(page.served).bytes, part) << c.what;
        }
        const std::string why = worker.becomes_page();
        EXPECT_NE(why.find("read past its request head"), std::string::npos)
            << c.what << ": " << why;
    }
    // A head that came in pieces, and nothing after it, is civetweb's own read.
    connection page;
    page_worker worker;
    for (std::size_t at = 0; at < upgrade_head.size(); at += 7) {
        ASSERT_TRUE(page.send(upgrade_head.substr(at, 7)));
        EXPECT_EQ(read_from(page.served).bytes, upgrade_head.substr(at, 7));
    }
    EXPECT_EQ(worker.becomes_page(), "");
}

TEST(CivetwebReads, AConnectionThatNeverShowedAWholeHeadIsNoPage) {
    connection page;
    page_worker worker;
    ASSERT_TRUE(page.send("GET /ws HTTP/1.1\r\n"));
    read_from(page.served);
    EXPECT_NE(worker.becomes_page(), "");
}

// Reads that are not civetweb's reads of its page's connection pass through
// untouched, and leave the page's heads followed as they were.
TEST(CivetwebReads, OtherReadsPassThrough) {
    const std::string refused_head = frame_head(64 * mib);
    struct pass_case {
        const char *what;
        // Runs with the page followed; returns what the read gave.
        std::function<received(connection &page, connection &other)> read;
        ssize_t result;
        int error;
        std::string bytes;
    };
    const std::string small = frame_head(10); // then 10 bytes of payload
    const pass_case cases[] = {
        {"another descriptor on the worker",
         [&](connection &, connection &other) {
             other.send(refused_head);
             return read_from(other.served);
         },
         static_cast<ssize_t>(refused_head.size()), 0, refused_head},
        {"a peek at the page's connection",
         [&](connection &page, connection &) {
             page.send(small);
             const received peeked = read_from(page.served, MSG_PEEK);
             // The same bytes, read for real, are followed once.
             EXPECT_EQ(read_from(page.served).bytes, small);
             return peeked;
         },
         static_cast<ssize_t>(small.size()), 0, small},
        {"a thread that is no worker",
         [&](connection &page, connection &) {
             page.send(refused_head);
             received got{};
             std::thread([&] { got = read_from(page.served); }).join();
             // Those bytes never reached the worker: what follows is sent
             // as if they had not been sent.
             return got;
         },
         static_cast<ssize_t>(refused_head.size()), 0, refused_head},
        {"nothing to read yet",
         [&](connection &page, connection &) { return read_from(page.served, MSG_DONTWAIT); }, -1,
         EAGAIN, ""},
        {"a descriptor that is not open", [&](connection &, connection &) { return read_from(-1); },
         -1, EBADF, ""},
    };
    for (const auto &c : cases) {
        connection page, other;
        page_worker worker;
        ASSERT_TRUE(page.send(upgrade_head)) << c.what;
        read_from(page.served);
        ASSERT_EQ(worker.becomes_page(), "") << c.what;
        const received got = c.read(page, other);
        EXPECT_EQ(got.result, c.result) << c.what;
        if (got.result < 0) {
            EXPECT_EQ(got.error, c.error) << c.what;
        }
        EXPECT_EQ(got.bytes, c.bytes) << c.what;
        EXPECT_TRUE(worker.refusals.empty()) << c.what;
        // The page's own reads are followed as before: in step, and a frame
        // that announces too much is still refused.
        const std::string rest =
            std::string(c.bytes == small ? 10 : 0, 'p') + frame_head(1) + "q" + refused_head;
        ASSERT_TRUE(page.send(rest)) << c.what;
        EXPECT_EQ(read_from(page.served).result, 0) << c.what;
        EXPECT_EQ(worker.refusals, std::vector<std::uint64_t>{64 * mib}) << c.what;
    }
}

TEST(CivetwebReads, TheEndOfThePagesStreamIsPassedOn) {
    for (const bool page_yet : {false, true}) {
        connection page;
        page_worker worker;
        if (page_yet) {
            ASSERT_TRUE(page.send(upgrade_head));
            read_from(page.served);
            ASSERT_EQ(worker.becomes_page(), "");
        }
        ::shutdown(page.client, SHUT_WR);
        const received got = read_from(page.served);
        EXPECT_EQ(got.result, 0) << (page_yet ? "page" : "head");
        EXPECT_TRUE(worker.refusals.empty());
    }
}

TEST(CivetwebReads, ErrnoIsKeptAcrossAFollowedRead) {
    connection page;
    page_worker worker;
    ASSERT_TRUE(page.send(upgrade_head));
    read_from(page.served);
    ASSERT_EQ(worker.becomes_page(), "");
    page.send(frame_head(3) + "abc");
    char buffer[64];
    errno = EINTR;
    EXPECT_EQ(::recv(page.served, buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(errno, EINTR);
}

// The reads are followed only where they were examined: civetweb 1.15,
// whose recv is this process's.
TEST(CivetwebReads, PagesAreServedOnlyWithTheCivetwebTheyWereTestedWith) {
    EXPECT_EQ(orv::page_reads_refusal(), "") << "this process: civetweb " << mg_version();

    const void *ours = reinterpret_cast<const void *>(&::recv);
    const void *system = ::dlsym(RTLD_NEXT, "recv");
    ASSERT_NE(system, nullptr);
    ASSERT_NE(system, ours);
    struct check_case {
        const char *what;
        const char *version;
        const void *civetweb_recv;
        const char *why; // part of the reason, "" when served
    };
    const check_case cases[] = {
        {"as tested", "1.15", ours, ""},
        {"another version", "1.16", ours, "1.16"},
        {"an older version", "1.14", ours, "1.14"},
        {"recv bound elsewhere", "1.15", system, "recv"},
        {"recv not found", "1.15", nullptr, "recv"},
    };
    for (const auto &c : cases) {
        const std::string why = orv::page_reads_refusal(c.version, c.civetweb_recv);
        if (*c.why == '\0') {
            EXPECT_EQ(why, "") << c.what;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        }
    }
}

} // namespace
