#pragma once
// orv::tesira_basic: the client of a Tesira server's text control port (telnet,
// TCP port 23). It keeps one connection, refuses every telnet option the
// server proposes, runs the server's optional login dialogue, and sends get,
// set, peek and poke commands to an amplifier block named by its instance tag.
//
// The client has no lock and no thread: its owner (one Tesira device) calls
// it under its port mutex. Every call blocks: a connection attempt takes up to
// 2 s and each wait for data up to 8 s.
//
// A connection on which an exchange failed (no reply, a reply cut short) is
// dropped, and so is one on which the server says nothing at all; the next
// command opens a new one, so that a server that hung or lost its network
// and answers again is asked on a connection whose dialogue it answers. The
// clients of one server share what it has shown of itself
// (tesira_server_state): once it counts as silent, their commands and
// connections fail at once but for one probe now and then.
//
// A login dialogue that ends without a verdict (no "Welcome", no
// "incorrect", no prompt left unanswered for want of credentials) is an
// unanswered exchange, not a refusal: the connection is dropped and the same
// credentials are offered again on the next one. Only a server that refused
// them, or asks when there are none, is left asking for a login, and only
// while that connection is open; it is opened anew once there is another
// login to offer.
//
// What a prompt is answered with, asked anew at every prompt: a login typed
// for the server that awaits its verdict, else credentials handed over with
// set_login that the server has not judged yet, else the login stored for
// the server, else whatever was handed over. The verdicts go back through
// the login hooks.
//
// Command results: 0 the reply marker was "+", 1 it was "-", -1 nothing was
// sent (not logged in, or a tag or value that would change the command line)
// or no whole reply was read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/descriptor_budget.h"
#include "common/logger.h"
#include "devices/tesira_login.h"
#include "devices/tesira_server_state.h"
#include "devices/tesira_telnet_stream.h"
#include "driver/socket.h"

namespace orv {

class tesira_basic {
public:
    using clock = std::chrono::steady_clock;

    static constexpr uint16_t kTelnetPort = 23;
    // Each wait for the server's next bytes (CSocket's receive limit).
    static constexpr std::chrono::milliseconds kWait{CSocket::kReceiveTimeoutMs};
    // The login dialogue as a whole: a server that keeps talking without ever
    // saying a keyword must not hold the device's port for ever.
    static constexpr std::chrono::seconds kDialogueDeadline{30};
    // Login prompts answered per dialogue; a server that keeps prompting
    // without saying "incorrect" is not going to let us in.
    static constexpr int kMaxPromptsAnswered = 3;
    // Bytes skipped looking for a reply marker, and the longest reply line:
    // real replies are far shorter, so more means a confused stream.
    static constexpr size_t kMaxSkippedBytes = 64 * 1024;
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    // Dialogue text collected while waiting for a keyword.
    static constexpr size_t kMaxDialogueText = 64 * 1024;
    // After the credentials a server may name the user's last login ("Last
    // login: Mon ...") before its welcome, and its write may end right after
    // "login:". Text that then ends at "login:" is a new prompt only when
    // nothing follows it within this long.
    static constexpr std::chrono::milliseconds kPromptSettle{400};
    // How long a connection attempt may wait for the server.
    static constexpr std::chrono::milliseconds kConnectWait{CSocket::kConnectTimeoutMs};
    // A connection takes a place in the process's descriptor budget before
    // it opens, waiting its turn at most this long (exchanges of other
    // amplifiers hold theirs a second at most); without one nothing is
    // asked and the command that wanted it counts as unanswered.
    static constexpr std::chrono::milliseconds kDescriptorWait{5000};
    // Least time between two throttled reconnects.
    static constexpr std::chrono::milliseconds kReconnectInterval{1500};
    // A server on the local network begins its reply well within this (the
    // stream's one-receive wait). Until then a command's log lines are held
    // and go to the log with its reply in one write, and the processor clock
    // is not read (each is a system call, as dear as the exchange's own
    // receive); a wait that lasts longer writes them at once, so a command
    // that hangs shows in the log.
    static constexpr std::chrono::milliseconds kPromptReply =
        tesira_telnet_stream::kBlockingReceive;

    // How long one command may take: its marker and reply line must be in
    // within reply_wait of its last byte going out, and the whole command,
    // sending included, within command_limit.
    struct command_limits {
        std::chrono::milliseconds reply_wait{CSocket::kReceiveTimeoutMs};
        std::chrono::milliseconds command_limit{std::chrono::seconds(30)};
    };

    // `view`, when given, hears what each connection shows of the login.
    explicit tesira_basic(std::string server_address, tesira_login_hooks hooks = {},
                          std::shared_ptr<tesira_login_view> view = nullptr);
    ~tesira_basic();
    tesira_basic(const tesira_basic &) = delete;
    tesira_basic &operator=(const tesira_basic &) = delete;

    // Opens the connection, refuses the server's options and runs the login
    // dialogue. A server that refused a login while another waited to be
    // offered (typed meanwhile, or stored by another connection) is given
    // that one at once on a new connection, at most twice.
    void connect();
    static constexpr int kMaxReopensForNewerLogin = 2;
    // Answers option requests until the server sends something else, which
    // stays in the stream for the dialogue. False when the connection ended
    // or the server said nothing within the wait.
    bool refuse_options();
    // The login dialogue; true when the server said "Welcome".
    bool login();
    // How the last login dialogue ended.
    enum class dialogue_end {
        welcomed,
        refused,    // "incorrect", or a server that kept prompting
        asks,       // a prompt with no credentials to answer it
        no_verdict, // silence, a dropped connection, or text without a keyword
    };
    dialogue_end last_dialogue_end() const { return dialogue_end_; }
    // The reply marker ('+' or '-') of the command just sent, or none after
    // a failed read or at the deadline (the connection has then been
    // dropped; the next command opens a new one).
    std::optional<char> skip_to_reply(clock::time_point deadline);
    // The reply line after the marker, without its line feed; -1 (dropped as
    // above) when it is not complete by the deadline.
    int read_reply(char marker, std::string &reply, clock::time_point deadline);

    // Re-opens the connection when more than kReconnectInterval has passed
    // since the last time it did so.
    void reconnect();
    // Reconnects (throttled) when there is no connection; true when there is one.
    bool ensure_connected();
    // True when the last attempt to connect got no place in the descriptor
    // budget: the server was not asked, whatever it would have said.
    bool had_no_descriptor() const { return had_no_descriptor_.load(); }
    // Re-opens the connection at once (the credentials in use are offered
    // again; a server asking for a login it is not given is reported through
    // the login hooks).
    void close_and_reconnect();
    void close();
    // Stores the credentials and re-opens the connection with them.
    void set_login(const std::string &user, const std::string &password);
    // On a connection the server asks for a login on: re-opens it when there
    // is another login to offer than the one it turned away (or none it
    // had). True when it did.
    bool reopen_for_new_login();
    void set_command_limits(command_limits limits) { limits_ = limits; }

    int get(const std::string &instance_tag, const std::string &attribute, std::string &reply);
    int set(const std::string &instance_tag, const std::string &attribute, const std::string &value,
            std::string &reply);
    int peek(const std::string &instance_tag, int address, int count, std::string &reply);
    int poke(const std::string &instance_tag, int address, const std::vector<uint32_t> &words,
             std::string &reply);

    bool logged_in() const { return logged_in_; }
    bool login_requested() const { return login_requested_; }
    const std::string &banner() const { return banner_; }
    // -1 when the last connection attempt failed (or the server dropped the
    // connection during the dialogue).
    int socket_descriptor() const { return socket_; }
    unsigned local_port() const { return local_port_; }

    // "0x" and the lower-case hexadecimal digits, no leading zeros.
    static std::string to_hex_string(int value);
    // Unsigned decimal numbers with one blank between neighbours.
    static std::string join_with_spaces(const std::vector<uint32_t> &values);
    // The tag in double quotes, or bare when it is empty or only blanks and tabs.
    static std::string quote_instance_tag(const std::string &tag);
    // False for a text that would change a command line: a double quote, a
    // control character (tab aside), DEL or 0xFF (the telnet IAC byte).
    static bool is_safe_command_text(const std::string &text);

private:
    // Dialogue text up to a verdict ("Welcome", "incorrect") or one of the
    // prompts with nothing after it (for `settle` when that is not zero),
    // with whatever arrived together with it; or whatever came before a wait
    // ended.
    std::string collect_text(const std::vector<std::string> &prompts, clock::time_point deadline,
                             std::chrono::milliseconds settle = {});
    bool send_line(const std::string &line);
    // A line of the login dialogue: what the server says after it answers it.
    bool send_dialogue_line(const std::string &line);
    // After a dialogue without a verdict: the server was left with the last
    // word, and the connection goes.
    void drop_unanswered_dialogue();
    // Waits for the next bytes of a reply: briefly first, then (the wait is
    // a slow one) up to the deadline.
    tesira_telnet_stream::read_status await_reply_bytes(clock::time_point deadline);
    // The next data byte of a reply, waited for as above.
    tesira_telnet_stream::read_status next_reply_byte(uint8_t &byte, clock::time_point deadline);
    void write_held_lines() { held_lines_.reset(); }
    // Drops what the server said unasked; false when the connection had to
    // be re-opened and is not logged in again.
    bool discard_unread_output();
    int exchange(const std::string &command_line, std::string &reply);
    // Tells the server's state that the server answered the exchange asked
    // at `asked` (the stream had received `received_before` bytes then: any
    // byte since is an answer), or, when nothing came and the wait ran out,
    // that it left the exchange unanswered. A connection the server closed
    // says neither.
    void note_answer(clock::time_point asked, std::uint64_t received_before, bool waited_out);
    // After a command that got no whole reply: the server's state hears of
    // it, and the connection is dropped, to be opened by the next command.
    // `waited_out`: the wait for the reply ran out.
    void drop_after_failed_exchange(bool waited_out);
    // The wait for a new connection's first data byte (option requests
    // before it answered).
    tesira_telnet_stream::read_status await_dialogue();
    std::string lport_prefix() const;
    void connect_once();
    void publish_login_state();
    // What a prompt under `banner` is answered with (see above); none when
    // there is nothing to offer.
    std::optional<tesira_credentials> login_to_offer(const std::string &banner) const;

    tesira_login_hooks hooks_;
    std::shared_ptr<tesira_login_view> view_;
    bool prompted_ = false;
    std::shared_ptr<tesira_server_state> server_;
    command_limits limits_;
    clock::time_point last_reconnect_;
    std::string server_address_;
    // Held while the connection is open; given back once it is closed.
    descriptor_budget::place descriptor_place_;
    std::atomic<bool> had_no_descriptor_{false};
    int socket_ = -1;
    unsigned local_port_ = 0;
    CSocket socket_calls_;
    tesira_telnet_stream stream_;
    bool login_requested_ = false;
    bool logged_in_ = false;
    dialogue_end dialogue_end_ = dialogue_end::no_verdict;
    // When the dialogue last sent something (its name or password), and what
    // the stream had received by then: a dialogue without a verdict after
    // that went unanswered.
    std::optional<clock::time_point> dialogue_asked_;
    std::uint64_t dialogue_received_before_ = 0;
    bool in_command_ = false;
    // When the current command went out, and what the stream had received by then.
    clock::time_point asked_at_{};
    std::uint64_t received_when_asked_ = 0;
    // When the latest exchange the server answered on this connection was
    // asked.
    clock::time_point heard_here_{};
    // A connection was dropped after a failed exchange: the next command
    // opens a new one at once (not throttled; a silent server's state still
    // refuses it).
    bool reopen_due_ = false;
    // The current command's log lines, while its reply is prompt.
    std::optional<log_burst> held_lines_;
    // The processor clock when the current command's wait became a slow one.
    std::optional<std::clock_t> slow_since_;
    std::string banner_;
    // Handed over with set_login; `own_unjudged_` until a server has said
    // "Welcome" or turned them away.
    std::string user_;
    std::string password_;
    bool own_unjudged_ = false;
    // What the last dialogue answered a prompt with (none: nothing).
    std::optional<tesira_credentials> offered_;
    // The last dialogue's verdict hook told the pages already.
    bool verdict_told_pages_ = false;
};

} // namespace orv
