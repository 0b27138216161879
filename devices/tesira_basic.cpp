#include "devices/tesira_basic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/logger.h"
#include "devices/tesira_instance_tag.h"

namespace orv {

namespace {

using read_status = tesira_telnet_stream::read_status;

bool contains(const std::string &text, const char *word) {
    return text.find(word) != std::string::npos;
}

bool ends_with(const std::string &text, const std::string &word) {
    return text.size() >= word.size() &&
           text.compare(text.size() - word.size(), word.size(), word) == 0;
}

// The server's verdict on a login, in the order the dialogue tests for them:
// a text holding both counts as a welcome.
bool is_verdict(const std::string &text) {
    return contains(text, "Welcome") || contains(text, "incorrect");
}

// A prompt the server is waiting at: nothing but blanks after it. "Last
// login: Mon ..." names the word without asking for anything.
bool ends_at_prompt(const std::string &text, const std::string &prompt) {
    const size_t at = text.rfind(prompt);
    return at != std::string::npos &&
           text.find_first_not_of(" \t", at + prompt.size()) == std::string::npos;
}

// The server has said all it is going to before we answer: a verdict, or
// one of the prompts.
bool is_settled(const std::string &text, const std::vector<std::string> &prompts) {
    return is_verdict(text) || std::any_of(prompts.begin(), prompts.end(),
                                           [&](const auto &p) { return ends_at_prompt(text, p); });
}

// Dotted decimal only: the server's address is never looked up by name.
std::optional<uint32_t> parse_dotted_address(const std::string &text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return std::nullopt;
    return ntohl(parsed.s_addr);
}

} // namespace

tesira_basic::tesira_basic(std::string server_address, tesira_login_hooks hooks,
                           std::shared_ptr<tesira_login_view> view)
    : hooks_(std::move(hooks)), view_(std::move(view)),
      server_(tesira_server_state::of(server_address)), last_reconnect_(clock::now()),
      server_address_(std::move(server_address)) {
    stream_.on_refusal([this](uint8_t verb, uint8_t option) {
        if (in_command_)
            log_message(lport_prefix() +
                        "tesira server wanted negotiate: (opt: " + std::to_string(option) +
                        " verb: " + std::to_string(verb) + ") replying wont...");
    });
    connect();
}

tesira_basic::~tesira_basic() {
    close();
}

std::string tesira_basic::lport_prefix() const {
    return "(lport: " + std::to_string(local_port_) + ")";
}

void tesira_basic::connect() {
    for (int reopened = 0;; ++reopened) {
        connect_once();
        if (reopened == kMaxReopensForNewerLogin || dialogue_end_ != dialogue_end::refused ||
            !login_requested_ || socket_ == -1)
            return;
        const auto next = login_to_offer(banner_);
        if (!next || next->user.empty() || next->password.empty() || next == offered_)
            return;
        log_message("Tesira server " + log_excerpt(server_address_) +
                    " refused a login while another waited: re-opening the connection with it");
        close();
    }
}

void tesira_basic::publish_login_state() {
    if (view_)
        view_->publish(
            {socket_ != -1 && login_requested_ && !logged_in_, logged_in_, prompted_, banner_});
}

void tesira_basic::connect_once() {
    logged_in_ = false;
    // Whether the server asks for a login is a fact about this connection: a
    // server that cannot be reached, or drops us before its dialogue, has
    // not asked.
    login_requested_ = false;
    offered_.reset();
    verdict_told_pages_ = false;
    socket_ = -1;
    publish_login_state();
    // A server is not asked for a connection this process has no descriptor
    // for: that says nothing about the server (the budget logged why).
    descriptor_place_ = descriptor_budget::process().take_for_connection(kDescriptorWait);
    had_no_descriptor_ = !descriptor_place_;
    if (!descriptor_place_)
        return;
    const auto turn = server_->begin_exchange();
    if (!turn) {
        descriptor_place_.give_back();
        log_message("Tesira server " + log_excerpt(server_address_) +
                    " does not answer: not asked again yet");
        return;
    }
    const auto asked = clock::now();
    const std::uint64_t received_before = stream_.bytes_received();
    const auto address = parse_dotted_address(server_address_);
    socket_ =
        address ? socket_calls_.Create(*address, kTelnetPort, CSocket::kStream, false, false) : -1;
    if (socket_ == -1) {
        descriptor_place_.give_back();
        log_message("Failed create tcp socket to communicate with tesira");
        // A refusal comes at once and costs nothing; an attempt that waited
        // out its limit is a server (or network) that does not answer.
        if (address && clock::now() - asked >= kConnectWait / 2)
            server_->unanswered(asked);
        return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket_, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
        local.sin_family == AF_INET)
        local_port_ = ntohs(local.sin_port);
    stream_.attach(socket_);
    reopen_due_ = false;

    // A server that hangs up, only negotiates or says nothing at all leaves
    // no connection to stay on: the next command opens a new one.
    const read_status first = await_dialogue();
    if (first != read_status::ok)
        close();
    else
        logged_in_ = login();
    note_answer(asked, received_before, first == read_status::timed_out);
    if (first == read_status::ok && dialogue_end_ == dialogue_end::no_verdict)
        drop_unanswered_dialogue();
    // The name is whatever the page sent: escaped and cut like any outside text.
    log_message((logged_in_ ? "Managed to connect to tesira as user "
                            : "Failed to connect to tesira as user ") +
                log_excerpt(offered_ ? offered_->user : user_));
    publish_login_state();
}

bool tesira_basic::refuse_options() {
    return await_dialogue() == read_status::ok;
}

tesira_telnet_stream::read_status tesira_basic::await_dialogue() {
    // Reading the first data byte answers every option request before it;
    // the byte itself stays in the stream, so the greeting loses nothing.
    uint8_t first = 0;
    const read_status s = stream_.peek_byte(first, kWait, clock::now() + kWait);
    if (s == read_status::timed_out)
        log_message(lport_prefix() + "tesira server said nothing on a new connection");
    return s;
}

std::string tesira_basic::collect_text(const std::vector<std::string> &prompts,
                                       clock::time_point deadline,
                                       std::chrono::milliseconds settle) {
    std::vector<std::string> keywords{"Welcome", "incorrect"};
    keywords.insert(keywords.end(), prompts.begin(), prompts.end());
    std::string result;
    bool first = true;
    while (result.size() < kMaxDialogueText && clock::now() < deadline) {
        uint8_t byte = 0;
        const read_status s = stream_.next_byte(byte, kWait, deadline);
        if (s == read_status::closed || s == read_status::failed) {
            // The server dropped us: there is no connection to stay on, and
            // the next ensure_connected may try again.
            close();
            return result;
        }
        if (s != read_status::ok)
            return result;
        // Some servers start a text with a 0x01 byte that belongs to no word.
        const bool skip = first && byte == 0x01;
        first = false;
        if (skip)
            continue;
        result.push_back(static_cast<char>(byte));
        if (std::none_of(keywords.begin(), keywords.end(),
                         [&](const std::string &k) { return ends_with(result, k); }))
            continue;
        // What the server wrote together with the keyword belongs to the same
        // text ("... incorrect ... Welcome", "Last login: ... Welcome").
        if (stream_.take_ready(result, kMaxDialogueText) != read_status::ok) {
            close();
            return result;
        }
        if (!is_settled(result, prompts))
            continue;
        if (is_verdict(result) || settle.count() == 0)
            return result;
        // A prompt the server is waiting at stays the last thing it said.
        const read_status more = stream_.await_data(settle, deadline);
        if (more == read_status::timed_out)
            return result;
        if (more != read_status::ok) {
            close();
            return result;
        }
    }
    return result;
}

void tesira_basic::drop_unanswered_dialogue() {
    // Nobody can answer a server that has not said whether it takes the
    // login: it is asked again, with the same login, on a new connection. A
    // server still starting up may well take it then.
    login_requested_ = false;
    if (dialogue_asked_ && socket_ != -1)
        note_answer(*dialogue_asked_, dialogue_received_before_, true);
    log_message("Tesira server " + log_excerpt(server_address_) +
                " gave no verdict on the login: the connection is dropped and the login "
                "offered again on the next one");
    close();
}

bool tesira_basic::send_dialogue_line(const std::string &line) {
    dialogue_asked_ = clock::now();
    dialogue_received_before_ = stream_.bytes_received();
    return send_line(line);
}

bool tesira_basic::login() {
    const auto deadline = clock::now() + kDialogueDeadline;
    const std::vector<std::string> login_prompt{"login:"};
    int prompts_answered = 0;
    dialogue_end_ = dialogue_end::no_verdict;
    dialogue_asked_.reset();

    // Each text is tested in this order: a welcome, a refusal, a prompt.
    std::string said = collect_text(login_prompt, deadline);
    while (!said.empty() && !is_verdict(said)) {
        const size_t prompt = said.find("login:");
        if (prompt == std::string::npos)
            break; // the server went quiet without a keyword
        login_requested_ = true;
        // The greeting before the prompt names the system; the character
        // just before the prompt (its line end) is not part of it.
        banner_ = prompt == 0 ? said : said.substr(0, prompt - 1);
        prompted_ = true;
        // Asked at every prompt: a login typed or stored meanwhile is the
        // one to offer now, not one this connection once took.
        offered_ = login_to_offer(banner_);
        // Without credentials nobody can answer: the server would only wait.
        if (!offered_ || offered_->user.empty() || offered_->password.empty()) {
            dialogue_end_ = dialogue_end::asks;
            break;
        }
        // Prompted again after the password, without a word of refusal.
        if (prompts_answered == kMaxPromptsAnswered) {
            log_message("tesira server keeps asking for a login, giving up");
            dialogue_end_ = dialogue_end::refused;
            break;
        }
        ++prompts_answered;
        if (hooks_.login_sent)
            hooks_.login_sent(banner_, *offered_);
        if (!send_dialogue_line(offered_->user + "\r"))
            break;
        const std::string answer = collect_text({"word:"}, deadline);
        if (!contains(answer, "word:") && is_verdict(answer)) {
            said = answer; // let in (or turned away) without a password
            continue;
        }
        if (!send_dialogue_line(offered_->password + "\r"))
            break;
        said = collect_text(login_prompt, deadline, kPromptSettle);
    }
    if (contains(said, "Welcome"))
        dialogue_end_ = dialogue_end::welcomed;
    else if (contains(said, "incorrect"))
        dialogue_end_ = dialogue_end::refused;
    const bool judged = dialogue_end_ == dialogue_end::welcomed ||
                        (dialogue_end_ == dialogue_end::refused && prompts_answered > 0);
    if (judged && offered_) {
        if (offered_->user == user_ && offered_->password == password_)
            own_unjudged_ = false;
        if (hooks_.login_verdict)
            verdict_told_pages_ =
                hooks_.login_verdict(banner_, *offered_, dialogue_end_ == dialogue_end::welcomed);
    }
    return dialogue_end_ == dialogue_end::welcomed;
}

std::optional<tesira_credentials> tesira_basic::login_to_offer(const std::string &banner) const {
    if (hooks_.typed_login)
        if (auto typed = hooks_.typed_login(banner))
            return typed;
    const bool own = !user_.empty() || !password_.empty();
    // Credentials someone handed over, even incomplete ones, are not
    // swapped for stored ones before the server has judged them.
    if (own && own_unjudged_)
        return tesira_credentials{user_, password_};
    if (hooks_.stored_login)
        if (auto stored = hooks_.stored_login(banner))
            return stored;
    if (own)
        return tesira_credentials{user_, password_};
    return std::nullopt;
}

bool tesira_basic::reopen_for_new_login() {
    if (socket_ == -1 || logged_in_ || !login_requested_)
        return false;
    const auto offer = login_to_offer(banner_);
    if (!offer || offer->user.empty() || offer->password.empty() || offer == offered_)
        return false;
    log_message("Tesira server " + log_excerpt(server_address_) +
                " asks for a login and there is another one to offer: re-opening the "
                "connection");
    close_and_reconnect();
    return true;
}

bool tesira_basic::send_line(const std::string &line) {
    return stream_.send_all(line, kWait);
}

bool tesira_basic::discard_unread_output() {
    // Nothing the server says unasked may be read as the next command's
    // reply: a notice or a second reply line would shift every later reply
    // onto the wrong command.
    std::string unread;
    const read_status s = stream_.take_ready(unread, kMaxSkippedBytes);
    if (!unread.empty())
        log_message(lport_prefix() + "unread server output discarded: " + log_excerpt(unread));
    if (s == read_status::ok && unread.size() < kMaxSkippedBytes)
        return true;
    log_message(
        lport_prefix() +
        (s == read_status::ok ? "server keeps talking unasked" : "connection lost while idle") +
        ", re-opening it");
    close_and_reconnect();
    return logged_in_;
}

tesira_telnet_stream::read_status tesira_basic::await_reply_bytes(clock::time_point deadline) {
    if (stream_.has_buffered_data())
        return read_status::ok;
    if (!slow_since_) {
        const read_status s =
            stream_.await_data(kWait, std::min(deadline, clock::now() + kPromptReply));
        if (s != read_status::timed_out || clock::now() >= deadline)
            return s;
        slow_since_ = std::clock();
        write_held_lines();
    }
    return stream_.await_data(kWait, deadline);
}

tesira_telnet_stream::read_status tesira_basic::next_reply_byte(uint8_t &byte,
                                                                clock::time_point deadline) {
    const read_status s = await_reply_bytes(deadline);
    return s == read_status::ok ? stream_.next_byte(byte, kWait, deadline) : s;
}

std::optional<char> tesira_basic::skip_to_reply(clock::time_point deadline) {
    if (!logged_in_)
        return std::nullopt;
    bool line_start = true;
    for (size_t skipped = 0; skipped < kMaxSkippedBytes; ++skipped) {
        uint8_t byte = 0;
        const read_status s = next_reply_byte(byte, deadline);
        if (s != read_status::ok) {
            const int error = s == read_status::timed_out ? ETIMEDOUT : stream_.last_errno();
            const std::clock_t spent = slow_since_ ? std::clock() - *slow_since_ : 0;
            log_printf("%sfailed to read param: %d %d %f", lport_prefix().c_str(),
                       static_cast<int>(stream_.last_receive_result()), error,
                       static_cast<double>(spent) / 1000.0);
            drop_after_failed_exchange(s == read_status::timed_out);
            return std::nullopt;
        }
        // A marker counts only at the start of a line: an echoed command
        // holding "-" or "+" (tag "Amp-1") is not a reply.
        if (line_start && (byte == '+' || byte == '-'))
            return static_cast<char>(byte);
        line_start = byte == '\n';
    }
    log_message(lport_prefix() + "no reply marker within " + std::to_string(kMaxSkippedBytes) +
                " bytes");
    drop_after_failed_exchange(false);
    return std::nullopt;
}

int tesira_basic::read_reply(char marker, std::string &reply, clock::time_point deadline) {
    if (!logged_in_)
        return -1;
    std::string text;
    for (;;) {
        uint8_t byte = 0;
        const read_status s = next_reply_byte(byte, deadline);
        if (s != read_status::ok) {
            // The rest of the line never came; whatever follows on this
            // connection would be taken for the next command's reply.
            log_message(lport_prefix() + "reply line not complete in time");
            drop_after_failed_exchange(s == read_status::timed_out);
            return -1;
        }
        if (byte == '\n')
            break;
        if (text.size() == kMaxReplyBytes) {
            log_message(lport_prefix() + "reply longer than " + std::to_string(kMaxReplyBytes) +
                        " bytes");
            drop_after_failed_exchange(false);
            return -1;
        }
        text.push_back(static_cast<char>(byte));
    }
    reply = text;
    log_message("(resp lport: " + std::to_string(local_port_) + ")" + log_excerpt(reply));
    return marker == '-' ? 1 : 0;
}

int tesira_basic::exchange(const std::string &command_line, std::string &reply) {
    // A connection dropped after a failed exchange is opened anew here, at
    // the next command (a silent server's state may still refuse it); one
    // that could not be made at all is tried again at most every
    // kReconnectInterval.
    if (socket_ == -1 && reopen_due_) {
        close_and_reconnect();
    } else if (socket_ == -1) {
        reconnect();
    } else if (!logged_in_) {
        reopen_for_new_login();
    } else if (server_->went_silent_after(heard_here_)) {
        // Nothing came on this connection since before its server went
        // silent: it may have been lost on the way, whether or not the server
        // answers again. A new one is asked (unless the server is still silent).
        log_message(lport_prefix() + "the server went silent since this connection last heard "
                                     "from it: re-opening it");
        close_and_reconnect();
    }
    if (!logged_in_)
        return -1;
    // The held lines are written, and the command over, on every way out: a
    // burst left behind would keep gathering this thread's later lines.
    struct command_scope {
        tesira_basic &client;
        ~command_scope() {
            client.write_held_lines();
            client.in_command_ = false;
        }
    } scope{*this};
    in_command_ = true;
    slow_since_.reset();
    int result = -1;
    // One deadline for the whole command: a server that hands out its bytes
    // one by one must not hold the device (and whoever waits for it) for
    // longer than a silent one would.
    const auto limit = clock::now() + limits_.command_limit;
    if (!discard_unread_output())
        return result;
    const auto turn = server_->begin_exchange();
    if (!turn) {
        log_message(lport_prefix() + "tesira server does not answer: command not sent: " +
                    log_excerpt(command_line));
        return result;
    }
    asked_at_ = clock::now();
    received_when_asked_ = stream_.bytes_received();
    held_lines_.emplace();
    log_message(lport_prefix() + log_excerpt(command_line));
    const auto send_wait = std::min<std::chrono::milliseconds>(
        limits_.reply_wait,
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - clock::now()));
    if (!stream_.send_all(command_line, send_wait)) {
        log_message(lport_prefix() + "failed to send command");
        drop_after_failed_exchange(false);
    } else {
        const auto deadline = std::min(clock::now() + limits_.reply_wait, limit);
        if (const auto marker = skip_to_reply(deadline))
            result = read_reply(*marker, reply, deadline);
    }
    if (result != -1)
        note_answer(asked_at_, received_when_asked_, false);
    return result;
}

void tesira_basic::drop_after_failed_exchange(bool waited_out) {
    note_answer(asked_at_, received_when_asked_, waited_out);
    // Whatever follows on this connection would be taken for the next
    // command's reply. It is opened anew by the next command, not here: the
    // dialogue of a server that stopped answering would hold this command
    // (and whoever waits for it) for another wait.
    write_held_lines();
    close();
    reopen_due_ = true;
}

void tesira_basic::note_answer(clock::time_point asked, std::uint64_t received_before,
                               bool waited_out) {
    if (stream_.bytes_received() != received_before) {
        heard_here_ = asked;
        server_->answered(asked);
    } else if (waited_out)
        server_->unanswered(asked);
}

void tesira_basic::reconnect() {
    const auto now = clock::now();
    if (now - last_reconnect_ <= kReconnectInterval)
        return;
    log_message("Attempting to reconnect to tesira");
    close_and_reconnect();
    last_reconnect_ = clock::now();
}

bool tesira_basic::ensure_connected() {
    if (socket_ == -1)
        reconnect();
    return socket_ != -1;
}

void tesira_basic::close_and_reconnect() {
    // What the command logged goes before what the new connection logs, and
    // without waiting for its dialogue.
    write_held_lines();
    close();
    connect();
    // A server that asks for a login the client cannot give (it refused the
    // credentials in use, or there are none) on a connection the client
    // re-opened by itself would otherwise leave the amplifiers unusable
    // without anyone being told.
    if (login_requested_ && !logged_in_ && !verdict_told_pages_ && hooks_.login_wanted)
        hooks_.login_wanted(dialogue_end_ == dialogue_end::refused);
}

void tesira_basic::close() {
    logged_in_ = false;
    // A server asks for a login only on a connection that is open: once it
    // goes (a failed exchange, a drop), nobody waits for one here.
    login_requested_ = false;
    // Forgetting the number keeps it from being closed twice: by then it may
    // belong to another connection of the process.
    if (socket_ != -1)
        socket_calls_.Close(socket_);
    socket_ = -1;
    descriptor_place_.give_back();
    stream_.detach();
    local_port_ = 0;
    publish_login_state();
}

void tesira_basic::set_login(const std::string &user, const std::string &password) {
    user_ = user;
    password_ = password;
    own_unjudged_ = true;
    close();
    connect();
}

int tesira_basic::get(const std::string &instance_tag, const std::string &attribute,
                      std::string &reply) {
    if (!is_usable_instance_tag(instance_tag) || !is_safe_command_text(attribute)) {
        log_message("Refusing a tesira command with a quote or control character in it");
        return -1;
    }
    // Connected but not let in: only another login to offer changes that.
    if (socket_ != -1 && !logged_in_ && !reopen_for_new_login())
        return -1;
    const int result =
        exchange(quote_instance_tag(instance_tag) + " get " + attribute + " \r\n", reply);
    // After an error reply. A command left unanswered has dropped its
    // connection for the next command to open; one a silent server was not
    // asked keeps it.
    if (result == 1)
        reconnect();
    return result;
}

int tesira_basic::set(const std::string &instance_tag, const std::string &attribute,
                      const std::string &value, std::string &reply) {
    if (!is_usable_instance_tag(instance_tag) || !is_safe_command_text(attribute) ||
        !is_safe_command_text(value)) {
        log_message("Refusing a tesira command with a quote or control character in it");
        return -1;
    }
    return exchange(quote_instance_tag(instance_tag) + " set " + attribute + " " + value + "\r\n",
                    reply);
}

int tesira_basic::peek(const std::string &instance_tag, int address, int count,
                       std::string &reply) {
    if (!is_usable_instance_tag(instance_tag)) {
        log_message("Refusing a tesira command with a quote or control character in it");
        return -1;
    }
    return exchange(quote_instance_tag(instance_tag) + " peek " + to_hex_string(address) + " " +
                        std::to_string(count) + "\r\n",
                    reply);
}

int tesira_basic::poke(const std::string &instance_tag, int address,
                       const std::vector<uint32_t> &words, std::string &reply) {
    if (!is_usable_instance_tag(instance_tag)) {
        log_message("Refusing a tesira command with a quote or control character in it");
        return -1;
    }
    return exchange(quote_instance_tag(instance_tag) + " poke " + to_hex_string(address) + " [" +
                        join_with_spaces(words) + "]\r\n",
                    reply);
}

std::string tesira_basic::to_hex_string(int value) {
    static const char digits[] = "0123456789abcdef";
    uint32_t v = static_cast<uint32_t>(value);
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

std::string tesira_basic::join_with_spaces(const std::vector<uint32_t> &values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            out += ' ';
        out += std::to_string(values[i]);
    }
    return out;
}

std::string tesira_basic::quote_instance_tag(const std::string &tag) {
    if (tag.find_first_not_of(" \t") == std::string::npos)
        return tag;
    return "\"" + tag + "\"";
}

bool tesira_basic::is_safe_command_text(const std::string &text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || (byte < 0x20 && byte != '\t') || byte == 0x7F || byte == 0xFF)
            return false;
    }
    return true;
}

} // namespace orv
