#pragma once
// What a Tesira server has shown of itself to all the connections the process
// keeps to it (every amplifier behind it has one of its own): when it last
// said anything, and whether it has stopped answering.
//
// A server counts as silent once an exchange with it (a command, or a new
// connection's dialogue) ends unanswered and no exchange asked since, on any
// connection, has been answered. (An answer to something asked before does
// not count: a server that hangs may still send what it was working on.) So
// does one that has said nothing for most of an unanswered exchange's wait,
// even if it answered something asked after that exchange: a server that
// hangs just after an answer leaves the exchanges asked before it waiting.
// A single block that leaves its command unanswered does not make its server
// silent, as long as the other amplifiers' exchanges are answered. While the server is silent, one
// exchange at a time goes to it, and only once kProbeSpacing has passed since
// the last one ended unanswered: every other fails at once instead of waiting
// out its time-out. So a hung server, or a switch that fails without resets,
// costs one wait and not one per amplifier and command, and the first
// exchange it answers ends its silence for all of them.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

class tesira_server_state {
public:
    using clock = std::chrono::steady_clock;

    // After an exchange that ended unanswered, a silent server is asked again
    // no sooner than this: the passes of its other amplifiers that were
    // still queued, which follow within seconds even on a loaded machine,
    // fail at once, while a retry (the monitoring's come 15 s apart) asks
    // it again.
    static constexpr std::chrono::seconds kProbeSpacing{10};

    // The one state of the server at `address`, shared by every client of it
    // for as long as any holds it.
    static std::shared_ptr<tesira_server_state> of(const std::string &address);
    // Whether the server at `address` counts as silent now (false for one
    // no client holds).
    static bool counts_silent(const std::string &address);

    // An exchange under way with the server; it counts as such until the
    // object goes.
    class turn {
    public:
        explicit turn(tesira_server_state *state) : state_(state) {}
        turn(turn &&other) noexcept : state_(other.state_) { other.state_ = nullptr; }
        turn(const turn &) = delete;
        turn &operator=(const turn &) = delete;
        turn &operator=(turn &&) = delete;
        ~turn();

    private:
        tesira_server_state *state_;
    };
    // A turn for one exchange; none (the exchange must fail at once) while
    // the server is silent and another exchange is under way, or the last
    // one ended unanswered less than kProbeSpacing ago.
    std::optional<turn> begin_exchange();

    // The server answered an exchange asked at `asked` (on any connection).
    void answered(clock::time_point asked);
    // An exchange asked at `asked` ended without a word from the server.
    void unanswered(clock::time_point asked);
    // Whether the server has gone silent since `time` (and may have answered
    // again since): a connection that has heard nothing from it since then
    // may have been lost with its network.
    bool went_silent_after(clock::time_point time) const;

    bool silent() const;

private:
    bool silent_locked() const;

    mutable std::mutex mutex_;
    // When the latest exchange the server answered was asked, and when the
    // latest answer came.
    clock::time_point last_answered_{};
    clock::time_point last_heard_{};
    // When the exchange was asked that began the latest silence.
    std::optional<clock::time_point> silence_began_;
    clock::time_point last_unanswered_{};
    int under_way_ = 0;
};

} // namespace orv
