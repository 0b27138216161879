#pragma once
// A simulated Tesira server for tests and benchmarks: the text control port on
// TCP port 23 with telnet option requests, an optional login dialogue, and
// get, set, peek and poke against a consistent store of amplifier blocks. It
// listens inside the test's own network namespace only (it refuses to start
// anywhere else), records every byte each connection sends, and can be told
// to misbehave in the ways a real server or network might.
//
// It parses and answers the text protocol on its own, so that a mistake in
// the client's command builder is not mirrored here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {

// The monitor data list an amplifier answers ("monitorData"): channel c's
// status word is word 1 + 2c. Bits 8 and 9 report a quiet signal and a good
// load, bit 26 a missing load.
inline constexpr uint32_t kTesiraChannelOk = 768;
inline constexpr uint32_t kTesiraChannelNoLoad = kTesiraChannelOk | 1u << 26;
// The list with channel 1's status word `channel0_word`, the others in order.
std::string tesira_monitor_data(uint32_t channel0_word = kTesiraChannelOk);

struct TesiraServerBehaviour {
    // Option bursts sent first, each in one write; before going on the server
    // waits until the client's refusals of a burst have arrived.
    std::vector<std::vector<uint8_t>> option_bursts{{0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x01}};
    // Options, greeting and prompt in one write, without waiting for refusals.
    bool coalesce_options_and_greeting = false;
    // The greeting starts with "\r\n" (false: it starts with its first word).
    bool leading_line_end = true;
    // Without a login the greeting is the welcome line. With one, the system
    // name and "login:" come first, then "Password:", then "Welcome ..." or
    // "Login incorrect" (followed by a new prompt).
    bool require_login = false;
    std::string user = "admin";
    std::string password = "secret";
    std::string system_name = "TesiraSim";
    // The greeting and "login:" arrive in two writes, the prompt itself cut.
    bool split_login_prompt = false;
    // Every password is answered with a new "login:" prompt, never a verdict.
    bool endless_prompt = false;
    // After accepting, the server sends nothing at all.
    bool silent_greeting = false;
    // After the options, text without any keyword trickles in for ever.
    bool endless_text = false;
    // Each command line is echoed before its reply.
    bool echo = false;
    // Commands are never answered.
    bool silent_replies = false;
    // These command lines (without CR LF and surrounding blanks) are never
    // answered; the connection stays open and the others are answered.
    std::set<std::string> unanswered_commands{};
    // Every command line addressed to one of these blocks (its instance tag,
    // quoted, first) is never answered: the block is silent while the server
    // answers the others.
    std::set<std::string> silent_blocks{};
    // Replies go out in two writes this far apart (0: one write).
    int split_reply_ms = 0;
    // Each reply goes out this long after its command arrived.
    int reply_delay_ms = 0;
    // IAC WILL ECHO is put into each reply after this many bytes (-1: never).
    int iac_in_reply_at = -1;
    // The IAC put into a reply lacks its option byte, and nothing follows.
    bool iac_cut_short = false;
    // The connection is closed when the server's n-th command arrives, before
    // it is recorded or answered (0: never).
    int close_on_command = 0;
    // Command lines (without CR LF) answered with these exact bytes.
    std::map<std::string, std::string> scripted_replies;
    // After the reply to one of these command lines, this text follows in a
    // write of its own, unprompted (as a server's notice would).
    std::map<std::string, std::string> unsolicited_after;
    // Replies go out one byte at a time, this far apart (0: in one write).
    int trickle_reply_ms = 0;
    // What follows accepted credentials, each text in a write of its own,
    // 100 ms apart (empty: a line end and the welcome line in one write).
    std::vector<std::string> welcome_writes;
    // Accepted credentials are answered this long after the password
    // arrived (0: at once), as a server still starting up may answer.
    int welcome_delay_ms = 0;
    // Every verdict (welcome or refusal) goes out this long after the
    // password arrived, read when the password arrives (0: at once).
    int verdict_delay_ms = 0;
    // The connection is closed as soon as a password arrives, unanswered.
    bool close_at_password = false;
    // The next password to arrive makes the server hang (as hang() does),
    // once: that dialogue is never answered, also after recover().
    bool hang_at_password = false;
    // The connection is dropped as soon as its option bursts are answered.
    bool close_after_options = false;
    // The next connection to arrive says nothing for this long (recording
    // what it is sent), then goes on as usual; once (0: never).
    int stall_next_connection_ms = 0;
    // The server is lost when a command line that starts with this text
    // arrives (empty: never): that command and every later one go
    // unanswered. It either dies (every connection closed, new ones refused)
    // or, with lost_silently, hangs (connections stay open, nothing more is
    // said on any of them, new ones included).
    std::string lost_at;
    bool lost_silently = false;
};

class SimulatedTesiraServer {
public:
    // Listens on address:23. Throws std::runtime_error outside an isolated
    // namespace or when the port cannot be bound. Hosts one amplifier,
    // "Amp1", filled with plausible defaults.
    explicit SimulatedTesiraServer(TesiraServerBehaviour behaviour = {},
                                   std::string address = "127.0.0.1");
    ~SimulatedTesiraServer();
    SimulatedTesiraServer(const SimulatedTesiraServer &) = delete;
    SimulatedTesiraServer &operator=(const SimulatedTesiraServer &) = delete;

    const std::string &address() const { return address_; }
    void change_behaviour(const std::function<void(TesiraServerBehaviour &)> &change);

    // The store: attribute values as they appear after the colon of a reply
    // ("\"Main Amp\"", "true", "[1 2 3]"), and blocks of raw words. A new
    // amplifier's monitor data has every channel in order.
    void add_amplifier(const std::string &tag);
    void set_attribute(const std::string &tag, const std::string &name, const std::string &value);
    std::string attribute(const std::string &tag, const std::string &name) const;
    void set_words(const std::string &tag, int type, int start, const std::vector<uint32_t> &words);
    std::vector<uint32_t> words(const std::string &tag, int type) const;

    size_t connection_count() const;
    // The connections still open on which a command for block `tag` came.
    size_t open_connections_naming(const std::string &tag) const;
    bool wait_for_connections(size_t count, std::chrono::milliseconds timeout) const;
    // Every byte connection `index` (from 0) has sent, option refusals and
    // credentials included.
    std::string received(size_t index) const;
    // The command lines of all connections in arrival order, without CR LF.
    std::vector<std::string> commands() const;
    bool wait_for_commands(size_t count, std::chrono::milliseconds timeout) const;
    // Closes every open connection from the server's side.
    void drop_connections();
    // The server hangs now, as lost_silently makes it hang: connections stay
    // open and nothing more is said on any of them, new ones included.
    void hang();
    // A hung server answers again: commands that arrive from now on are
    // answered, and a connection opened during the hang gets its option
    // bursts and greeting now. What was asked during the hang stays
    // unanswered.
    void recover();
    // The server's verdicts on the credentials it was given, in the order it
    // gave them: the password and whether it was taken.
    struct verdict {
        std::string password;
        bool taken;
    };
    std::vector<verdict> verdicts() const;
    // How many unprompted texts (unsolicited_after) have gone out.
    size_t unsolicited_sent() const;
    // Whether the server hangs right now (hang(), lost_silently, hang_at_password).
    bool hung() const { return lost_ && lost_silently_; }

private:
    struct Connection;
    struct Amplifier {
        std::map<std::string, std::string> attributes;
        std::map<int, std::vector<uint32_t>> blocks;
    };

    void accept_loop();
    void become_lost(bool silently);
    void serve(Connection &connection);
    // While the server hangs: records what arrives, answers nothing. False
    // when the connection ended or the server stops meanwhile.
    bool wait_out_hang(Connection &connection);
    // Records what arrives for this long, answering nothing. False when the
    // connection ended or the server stops meanwhile.
    bool wait_quietly(Connection &connection, int milliseconds);
    // Whether hang_at_password was set, clearing it.
    bool take_hang_at_password();
    // stall_next_connection_ms, clearing it.
    int take_stall_next_connection();
    bool run_login(Connection &connection, const TesiraServerBehaviour &behaviour,
                   const std::string &lead);
    void run_commands(Connection &connection);
    std::string answer(const std::string &line);
    void send_reply(Connection &connection, const TesiraServerBehaviour &behaviour,
                    const std::string &reply);
    TesiraServerBehaviour behaviour() const;

    std::string address_;
    int listener_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    // Set once the server is lost (lost_at); with lost_silently_ it hangs.
    std::atomic<bool> lost_{false};
    std::atomic<bool> lost_silently_{false};
    mutable std::mutex mutex_;
    TesiraServerBehaviour behaviour_;
    std::map<std::string, Amplifier> amplifiers_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::string> commands_;
    int commands_seen_ = 0;
    size_t unsolicited_sent_ = 0;
    std::vector<verdict> verdicts_;
    std::thread acceptor_;
};

} // namespace tovo_test
