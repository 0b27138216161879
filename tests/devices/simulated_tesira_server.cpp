/*
 * Simulates a Tesira text-protocol server on TCP port 23 of a test address, with scripted
 * misbehaviour for driver tests. The constructor refuses to start unless isolation_problem() is
 * empty, then an acceptor thread gives each connection a thread of its own. That thread runs
 * serve: option bursts, an optional login, then a command loop that answers get, set, peek and
 * poke from per-tag attribute maps and word blocks. mutex_ guards the amplifiers, the behaviour,
 * the connection list and what tests read back: received bytes, commands, login verdicts and the
 * unsolicited count. Tests can change behaviour, drop connections or make the server lost,
 * silently or loudly.
 */
#include "tests/devices/simulated_tesira_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "tests/support/network_namespace.h"

namespace tovo_test {

namespace {

// Longest single wait for bytes, so every reader checks stopping_ at least this often; reply
// delays also advance in these steps.
constexpr int kPollStepMs = 50;
const char *const kWelcome = "Welcome to the Tesira Text Protocol Server...\r\n";

// Loops over partial sends until all bytes are out. MSG_NOSIGNAL turns a send to a closed peer
// into an error return instead of a signal. An error or a zero-byte send gives false, possibly
// after part of the data went out.
bool send_all(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Only spaces and tabs are stripped, from both ends; an all-blank text gives "".
std::string trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Waits one poll step for bytes and receives what came, keeping it for the
// reader and recording it; false at the end of the connection.
// Whether the command line's first word is one of the blocks, quoted.
bool addressed_to(const std::set<std::string> &blocks, const std::string &line) {
    // Only a quoted first word can match, so a bare-tag command is never silenced this way: with
    // blocks {"Amp1"}, "\"Amp1\" get x" matches, while an unclosed quote does not.
    if (blocks.empty() || line.size() < 2 || line[0] != '"')
        return false;
    const auto end = line.find('"', 1);
    return end != std::string::npos && blocks.count(line.substr(1, end - 1)) != 0;
}

// pending feeds this connection's reader without a lock, since only its thread touches it;
// received is the copy tests read, so it takes the mutex. A poll timeout or EINTR counts as a step
// with no data and returns true; a recv of 0 or an error returns false.
bool receive_step(int fd, std::string &pending, std::string &received, std::mutex &mutex) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kPollStepMs);
    if (ready < 0 && errno != EINTR)
        return false;
    if (ready <= 0)
        return true;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    pending.append(chunk, static_cast<size_t>(n));
    std::lock_guard lock(mutex);
    received.append(chunk, static_cast<size_t>(n));
    return true;
}

// Writes words as the bracketed, space-separated list that peek replies carry: {5, 19} gives "[5
// 19]" and no words give "[]".
std::string bracket_list(const std::vector<uint32_t> &words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) {
        out += i ? " " : "";
        out += std::to_string(words[i]);
    }
    return out + "]";
}

} // namespace

// Each connection sits behind a unique_ptr, so its address stays fixed for the thread holding it
// by reference while the list grows. Entries are never removed, and the descriptor is closed only
// by the destructor.
struct SimulatedTesiraServer::Connection {
    int fd = -1;
    std::thread thread;
    std::string received;           // guarded by the server's mutex
    std::string pending;            // read but not yet used (connection thread only)
    std::atomic<bool> ended{false}; // the client closed it, or the server dropped it
};

std::string tesira_monitor_data(uint32_t channel0_word) {
    // Fifteen values with channel0_word second; add_amplifier stores the no-argument form as the
    // monitorData attribute.
    return "[1 " + std::to_string(channel0_word) + " 0 768 0 768 0 768 0 0 0 0 0 0 0]";
}

SimulatedTesiraServer::SimulatedTesiraServer(TesiraServerBehaviour behaviour, std::string address)
    : address_(std::move(address)), behaviour_(std::move(behaviour)) {
    // The check runs before any socket exists, so a refused start leaves nothing open.
    const std::string problem = isolation_problem();
    if (!problem.empty())
        throw std::runtime_error("simulated Tesira server refuses to start: " + problem);

    // The tag "Amp1" is present from the start; other tags come from add_amplifier.
    add_amplifier("Amp1");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a later server bind the same address and port right after an earlier one closed.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(23);
    // Any failure closes the listener and throws. The wake pipe lets the destructor and
    // become_lost interrupt the acceptor's unbounded poll.
    if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1 ||
        bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener_, 256) != 0 || pipe(wake_pipe_) != 0) {
        ::close(listener_);
        throw std::runtime_error("simulated Tesira server cannot listen on " + address_ + ":23");
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

SimulatedTesiraServer::~SimulatedTesiraServer() {
    // Setting stopping_ and writing the wake byte end accept_loop. Joining it first means no
    // connection is added while the list is walked. shutdown then lets each blocked connection
    // thread see the end of its stream, so the joins return, and only after that are descriptors
    // closed.
    stopping_ = true;
    const char wake = 'x';
    (void)!::write(wake_pipe_[1], &wake, 1);
    acceptor_.join();
    drop_connections();
    for (auto &c : connections_) {
        if (c->thread.joinable())
            c->thread.join();
        ::close(c->fd);
    }
    ::close(listener_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void SimulatedTesiraServer::change_behaviour(
    const std::function<void(TesiraServerBehaviour &)> &change) {
    std::lock_guard lock(mutex_);
    change(behaviour_);
}

TesiraServerBehaviour SimulatedTesiraServer::behaviour() const {
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void SimulatedTesiraServer::add_amplifier(const std::string &tag) {
    // Values are stored as they appear after "value": in a reply, so strings keep their quotes.
    // Calling this again for an existing tag replaces that amplifier with these defaults.
    Amplifier amp;
    amp.attributes["ampName"] = "\"Main Amp\"";
    amp.attributes["ampPower"] = "true";
    for (int n = 1; n <= 4; ++n) {
        amp.attributes["mute " + std::to_string(n)] = "false";
        amp.attributes["channelName " + std::to_string(n)] =
            "\"Channel " + std::to_string(n) + "\"";
    }
    amp.attributes["monitorData"] = tesira_monitor_data();
    // Block sizes reach past the highest word any parameter table names.
    amp.blocks[0] = std::vector<uint32_t>(28, 0);
    amp.blocks[0][3] = 5;  // model code
    amp.blocks[0][4] = 19; // dictionary version
    amp.blocks[0][14] = 123456;
    amp.blocks[0][15] = 150;
    amp.blocks[0][16] = 40;
    // The block number is what the high 16 bits of a peek or poke address select.
    amp.blocks[2] = std::vector<uint32_t>(36, 0);
    amp.blocks[3] = std::vector<uint32_t>(12, 0);
    amp.blocks[5] = std::vector<uint32_t>(185, 0);
    amp.blocks[16] = std::vector<uint32_t>(41, 0);
    amp.blocks[18] = std::vector<uint32_t>(69, 0);
    amp.blocks[32] = std::vector<uint32_t>(70, 0);
    std::lock_guard lock(mutex_);
    amplifiers_[tag] = std::move(amp);
}

void SimulatedTesiraServer::set_attribute(const std::string &tag, const std::string &name,
                                          const std::string &value) {
    std::lock_guard lock(mutex_);
    // An unknown tag throws std::out_of_range; an unknown name is created, so a later set command
    // can change it.
    amplifiers_.at(tag).attributes[name] = value;
}

std::string SimulatedTesiraServer::attribute(const std::string &tag,
                                             const std::string &name) const {
    std::lock_guard lock(mutex_);
    return amplifiers_.at(tag).attributes.at(name);
}

void SimulatedTesiraServer::set_words(const std::string &tag, int type, int start,
                                      const std::vector<uint32_t> &words) {
    std::lock_guard lock(mutex_);
    // A missing block type is created, and the block grows with zeros to fit: 3 words at start 10
    // of a 12-word block leave 13 words. Only this reaches past a block's end, since poke never
    // grows it.
    auto &block = amplifiers_.at(tag).blocks[type];
    if (block.size() < start + words.size())
        block.resize(start + words.size(), 0);
    for (size_t i = 0; i < words.size(); ++i)
        block[start + i] = words[i];
}

std::vector<uint32_t> SimulatedTesiraServer::words(const std::string &tag, int type) const {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for an unknown tag or block type.
    return amplifiers_.at(tag).blocks.at(type);
}

size_t SimulatedTesiraServer::connection_count() const {
    std::lock_guard lock(mutex_);
    // Counts every connection accepted so far, ended or not, since entries are never removed.
    return connections_.size();
}

size_t SimulatedTesiraServer::open_connections_naming(const std::string &tag) const {
    // Counts open connections whose recorded bytes name the tag, quoted or as a bare word followed
    // by a space with no letter or digit right before it: for Amp1, "\nAmp1 get" counts and "XAmp1
    // get" does not.
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto &c : connections_) {
        if (c->ended)
            continue;
        // A command names its block first, quoted or not: "<tag>" get ...
        const std::string &text = c->received;
        bool names = text.find('"' + tag + '"') != std::string::npos;
        const std::string word = tag + " ";
        for (size_t at = text.find(word); !names && at != std::string::npos;
             at = text.find(word, at + 1))
            names = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        if (names)
            ++count;
    }
    return count;
}

bool SimulatedTesiraServer::wait_for_connections(size_t count,
                                                 std::chrono::milliseconds timeout) const {
    // Checks every 5 ms and returns false once the deadline passes with fewer connections accepted
    // than asked.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (connection_count() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string SimulatedTesiraServer::received(size_t index) const {
    std::lock_guard lock(mutex_);
    // Index is accept order; an index past the end gives an empty string instead of throwing.
    return index < connections_.size() ? connections_[index]->received : std::string();
}

std::vector<SimulatedTesiraServer::verdict> SimulatedTesiraServer::verdicts() const {
    std::lock_guard lock(mutex_);
    // One entry per judged login: the password tried and whether it was taken.
    return verdicts_;
}

std::vector<std::string> SimulatedTesiraServer::commands() const {
    std::lock_guard lock(mutex_);
    // Each command line as received without its line end, including those swallowed while lost.
    return commands_;
}

bool SimulatedTesiraServer::wait_for_commands(size_t count,
                                              std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (commands().size() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void SimulatedTesiraServer::drop_connections() {
    std::lock_guard lock(mutex_);
    // shutdown rather than close keeps each descriptor valid for its thread, which then reads the
    // end of the stream and returns.
    for (auto &c : connections_)
        ::shutdown(c->fd, SHUT_RDWR);
}

size_t SimulatedTesiraServer::unsolicited_sent() const {
    std::lock_guard lock(mutex_);
    return unsolicited_sent_;
}

void SimulatedTesiraServer::hang() {
    // A silent loss: connections stay open and new ones are still accepted, but nothing is
    // answered.
    become_lost(true);
}

void SimulatedTesiraServer::recover() {
    // Clearing lost_at keeps that trigger from firing again. After a loud loss the listener is
    // already shut and accept_loop has returned; this does not reopen them.
    std::lock_guard lock(mutex_);
    behaviour_.lost_at.clear();
    lost_silently_ = false;
    lost_ = false;
}

bool SimulatedTesiraServer::take_hang_at_password() {
    // One-shot: read and cleared under the mutex, so only the first connection to reach a password
    // check hangs there.
    std::lock_guard lock(mutex_);
    const bool hang = behaviour_.hang_at_password;
    behaviour_.hang_at_password = false;
    return hang;
}

int SimulatedTesiraServer::take_stall_next_connection() {
    // One-shot as well: only the first connection served after the setting is stalled.
    std::lock_guard lock(mutex_);
    const int stall = behaviour_.stall_next_connection_ms;
    behaviour_.stall_next_connection_ms = 0;
    return stall;
}

bool SimulatedTesiraServer::wait_quietly(Connection &c, int milliseconds) {
    // Keeps reading and recording what the client sends, so those bytes reach the next reader;
    // false if the connection ends or the server stops.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_ || !receive_step(c.fd, c.pending, c.received, mutex_))
            return false;
    }
    return true;
}

bool SimulatedTesiraServer::wait_out_hang(Connection &c) {
    // Holds the connection while the server is silently lost and lets it go on after recovery.
    while (lost_ && lost_silently_) {
        if (stopping_ || !receive_step(c.fd, c.pending, c.received, mutex_))
            return false;
    }
    return true;
}

void SimulatedTesiraServer::become_lost(bool silently) {
    // The flags are set before the listener is shut, so accept_loop, woken through the pipe, sees
    // lost_ and returns.
    lost_silently_ = silently;
    lost_ = true;
    if (silently)
        return;
    // A listener shut down refuses every later connection.
    ::shutdown(listener_, SHUT_RDWR);
    const char wake = 'x';
    (void)!::write(wake_pipe_[1], &wake, 1);
    // Open clients see their connections close.
    drop_connections();
}

void SimulatedTesiraServer::accept_loop() {
    // The wake pipe is never drained; it is written only when the loop is meant to return.
    while (!stopping_) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // After any wake, a stop or a loud loss ends the loop before anything else is accepted.
        if (stopping_ || (lost_ && !lost_silently_))
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The entry is added and its thread started under the mutex, so the thread's first locked
        // call waits until the entry is in place.
        std::lock_guard lock(mutex_);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection &c = *connection;
        connections_.push_back(std::move(connection));
        c.thread = std::thread([this, &c] {
            serve(c);
            ::shutdown(c.fd, SHUT_RDWR);
            c.ended = true;
        });
    }
}

namespace {

// Reads one byte, recording it; false at the end of the connection or on stop.
bool read_byte(int fd, std::string &pending, std::string &received, std::mutex &mutex,
               const std::atomic<bool> &stopping, uint8_t &byte) {
    // Refills pending one poll step at a time, checking stopping before each step.
    while (pending.empty()) {
        if (stopping || !receive_step(fd, pending, received, mutex))
            return false;
    }
    byte = static_cast<uint8_t>(pending.front());
    pending.erase(0, 1);
    return true;
}

} // namespace

void SimulatedTesiraServer::serve(Connection &c) {
    // One snapshot rules this connection's greeting and login setup.
    const TesiraServerBehaviour b = behaviour();
    auto next = [&](uint8_t &byte) {
        return read_byte(c.fd, c.pending, c.received, mutex_, stopping_, byte);
    };
    // A silent greeting reads and records everything but never writes, until the client closes or
    // the server stops.
    if (b.silent_greeting) {
        uint8_t ignored = 0;
        while (next(ignored)) {
        }
        return;
    }
    // A pending stall comes first; then a silent loss holds the connection until recovery.
    if (const int stall = take_stall_next_connection(); stall > 0 && !wait_quietly(c, stall))
        return;
    if (!wait_out_hang(c))
        return;

    std::string options;
    for (const auto &burst : b.option_bursts) {
        const std::string bytes(burst.begin(), burst.end());
        // With coalescing the bursts are held back and go out in the same write as the greeting;
        // otherwise each burst goes alone and its refusals are read before the next.
        if (b.coalesce_options_and_greeting) {
            options += bytes;
            continue;
        }
        if (!send_all(c.fd, bytes))
            return;
        // Each refusal is three bytes; wait for all of them (bounded).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (size_t n = 0; n < burst.size() && std::chrono::steady_clock::now() < until; ++n) {
            uint8_t ignored = 0;
            if (!next(ignored))
                return;
        }
    }

    if (b.close_after_options)
        return;
    // lead is the held-back options plus an optional line end, sent in front of whatever the
    // server writes next.
    const std::string lead = options + (b.leading_line_end ? "\r\n" : "");
    // Endless text sends a dot every 200 ms and reaches no prompt; only a stop or a failed send
    // ends it.
    if (b.endless_text) {
        send_all(c.fd, lead);
        while (!stopping_ && send_all(c.fd, "."))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
    }
    if (b.require_login) {
        if (!run_login(c, b, lead))
            return;
    } else if (!send_all(c.fd, lead + kWelcome)) {
        return;
    }
    run_commands(c);
}

bool SimulatedTesiraServer::run_login(Connection &c, const TesiraServerBehaviour &b,
                                      const std::string &lead) {
    auto read_field = [&](std::string &field) {
        // A field ends at a carriage return; line feeds and NUL bytes are dropped wherever they
        // appear, and 0xFF plus the two bytes after it are skipped, so "\r\n" or "\r\0" after a
        // field leaves nothing in the next one.
        field.clear();
        for (;;) {
            uint8_t byte = 0;
            if (!read_byte(c.fd, c.pending, c.received, mutex_, stopping_, byte))
                return false;
            if (byte == 0xFF) { // an option refusal, not part of the field
                uint8_t skipped = 0;
                if (!read_byte(c.fd, c.pending, c.received, mutex_, stopping_, skipped) ||
                    !read_byte(c.fd, c.pending, c.received, mutex_, stopping_, skipped))
                    return false;
                continue;
            }
            if (byte == '\r')
                return true;
            if (byte != '\n' && byte != '\0')
                field.push_back(static_cast<char>(byte));
        }
    };
    const std::string greeting = lead + b.system_name + "\r\n";
    // "log" and "in: " go out 100 ms apart, so the client must match the prompt across two reads.
    if (b.split_login_prompt) {
        if (!send_all(c.fd, greeting + "log"))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!send_all(c.fd, "in: "))
            return false;
    } else if (!send_all(c.fd, greeting + "login: ")) {
        return false;
    }
    // After ten attempts without acceptance, endless prompts included, the connection ends.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string user;
        std::string password;
        if (!read_field(user) || !send_all(c.fd, "Password: ") || !read_field(password))
            return false;
        // An endless prompt never judges the credentials and records no verdict.
        if (b.endless_prompt) {
            if (!send_all(c.fd, "\r\nlogin: "))
                return false;
            continue;
        }
        // Closes once the password has been read, before any verdict.
        if (b.close_at_password)
            return false;
        // A pending hang-at-password starts a silent loss here, so this password goes unjudged.
        if (take_hang_at_password())
            become_lost(true);
        if (hung()) {
            // What was asked during a hang stays unanswered for good.
            uint8_t ignored = 0;
            while (read_byte(c.fd, c.pending, c.received, mutex_, stopping_, ignored)) {
            }
            return false;
        }
        // Credentials and the verdict delay come from a fresh read, so a test can change them
        // mid-login; the welcome settings still come from the snapshot b.
        const TesiraServerBehaviour now = behaviour();
        if (now.verdict_delay_ms > 0 && !wait_quietly(c, now.verdict_delay_ms))
            return false;
        const bool taken = user == now.user && password == now.password;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any welcome is sent, so a test that sees the welcome also sees the
            // verdict.
            verdicts_.push_back({password, taken});
        }
        if (taken) {
            if (b.welcome_delay_ms > 0 && !wait_quietly(c, b.welcome_delay_ms))
                return false;
            if (b.welcome_writes.empty())
                return send_all(c.fd, std::string("\r\n") + kWelcome);
            // Each welcome piece is a write of its own, 100 ms after the previous one.
            for (size_t i = 0; i < b.welcome_writes.size(); ++i) {
                if (i != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!send_all(c.fd, b.welcome_writes[i]))
                    return false;
            }
            return true;
        }
        if (!send_all(c.fd, "\r\nLogin incorrect\r\n\r\nlogin: "))
            return false;
    }
    return false;
}

void SimulatedTesiraServer::run_commands(Connection &c) {
    for (;;) {
        std::string line;
        for (;;) {
            uint8_t byte = 0;
            if (!read_byte(c.fd, c.pending, c.received, mutex_, stopping_, byte))
                return;
            if (byte == 0xFF) { // the client's option refusals are not command text
                uint8_t skipped = 0;
                if (!read_byte(c.fd, c.pending, c.received, mutex_, stopping_, skipped) ||
                    !read_byte(c.fd, c.pending, c.received, mutex_, stopping_, skipped))
                    return;
                continue;
            }
            if (byte == '\n')
                break;
            line.push_back(static_cast<char>(byte));
        }
        // Drops one trailing carriage return, so "Amp1 get x\r\n" and "Amp1 get x\n" give the same
        // line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();

        // Read again for each command, so a change applies from the next line on.
        const TesiraServerBehaviour b = behaviour();
        // lost_at matches as a prefix. The matching command is recorded but, like every command
        // while lost, never answered, and the loss starts once, silently or loudly as
        // lost_silently says.
        const bool lost_now = !b.lost_at.empty() && line.rfind(b.lost_at, 0) == 0;
        if (lost_ || lost_now) {
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            if (lost_now && !lost_)
                become_lost(b.lost_silently);
            continue; // a lost server says nothing more
        }
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            // commands_seen_ counts across all connections, so close_on_command = 3 closes
            // whichever connection carries the third counted command, and that command is not
            // recorded.
            if (b.close_on_command != 0 && ++commands_seen_ == b.close_on_command)
                return;
            commands_.push_back(line);
            // Scripted replies match the exact line, blanks included; an empty scripted reply
            // falls back to answer.
            const auto scripted = b.scripted_replies.find(line);
            if (scripted != b.scripted_replies.end())
                reply = scripted->second;
        }
        if (reply.empty()) {
            try {
                // std::stoul in peek and poke throws on an address that does not parse or is too
                // large.
                reply = answer(line);
            } catch (const std::exception &) { // a number that does not parse
                reply = "-ERR bad argument\r\n";
            }
        }
        // The echo goes out as its own write, before the reply.
        if (b.echo && !send_all(c.fd, line + "\r\n"))
            return;
        // These checks use the trimmed line; a silenced command is still recorded, and an
        // unsolicited message still follows it.
        if (!b.silent_replies && b.unanswered_commands.count(trim(line)) == 0 &&
            !addressed_to(b.silent_blocks, trim(line)))
            send_reply(c, b, reply);
        const auto unsolicited = b.unsolicited_after.find(line);
        if (unsolicited != b.unsolicited_after.end()) {
            // Apart from the reply, so that it arrives as a write of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!send_all(c.fd, unsolicited->second))
                return;
            std::lock_guard lock(mutex_);
            ++unsolicited_sent_;
        }
    }
}

void SimulatedTesiraServer::send_reply(Connection &c, const TesiraServerBehaviour &b,
                                       const std::string &reply) {
    // The delay advances in 50 ms steps so a stop cuts it short; it can overshoot by up to one
    // step, so 120 ms waits 150 ms.
    for (int waited = 0; waited < b.reply_delay_ms && !stopping_; waited += kPollStepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    std::string bytes = reply;
    // Three bytes starting with 0xFF go in at that offset, which may equal the reply length to
    // append them; a negative or larger offset leaves the reply as is. Cut short, only the text
    // before the offset and the first two of those bytes are sent.
    if (b.iac_in_reply_at >= 0 && static_cast<size_t>(b.iac_in_reply_at) <= bytes.size()) {
        if (b.iac_cut_short) {
            send_all(c.fd, bytes.substr(0, b.iac_in_reply_at) + "\xFF\xFB");
            return;
        }
        bytes.insert(b.iac_in_reply_at, "\xFF\xFB\x01");
    }
    // Trickling sends one byte per write with the delay after each, and takes precedence over
    // splitting.
    if (b.trickle_reply_ms > 0) {
        for (const char byte : bytes) {
            if (stopping_ || !send_all(c.fd, std::string(1, byte)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(b.trickle_reply_ms));
        }
        return;
    }
    // The first four bytes go out, then the rest after the delay; replies of four bytes or fewer
    // go in one write.
    if (b.split_reply_ms > 0 && bytes.size() > 4) {
        send_all(c.fd, bytes.substr(0, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(b.split_reply_ms));
        send_all(c.fd, bytes.substr(4));
        return;
    }
    send_all(c.fd, bytes);
}

// The text protocol: TAG SP verb SP arguments, TAG quoted or bare.
std::string SimulatedTesiraServer::answer(const std::string &line) {
    std::string tag;
    size_t rest = 0;
    // A quoted tag may hold spaces and ends at the next quote; a bare tag ends at the first space.
    // For "\"Amp1\" get mute 1" the tag is Amp1, the verb get and the arguments "mute 1".
    if (!line.empty() && line[0] == '"') {
        const size_t close = line.find('"', 1);
        if (close == std::string::npos)
            return "-ERR unterminated tag\r\n";
        tag = line.substr(1, close - 1);
        rest = close + 1;
    } else {
        rest = line.find(' ');
        if (rest == std::string::npos)
            return "-ERR no command\r\n";
        tag = line.substr(0, rest);
    }
    std::istringstream words(line.substr(rest));
    std::string verb;
    words >> verb;
    std::string arguments;
    std::getline(words, arguments);
    arguments = trim(arguments);

    // Held to the end of the call, since the amplifier found below is read and changed in place.
    std::lock_guard lock(mutex_);
    const auto found = amplifiers_.find(tag);
    if (found == amplifiers_.end())
        return "-ERR address not found: " + tag + "\r\n";
    Amplifier &amp = found->second;

    if (verb == "get") {
        // The whole argument text is the attribute name, so names with spaces such as "mute 1"
        // work.
        const auto value = amp.attributes.find(arguments);
        if (value == amp.attributes.end())
            return "-ERR unknown attribute\r\n";
        return "+OK \"value\":" + value->second + "\r\n";
    }
    if (verb == "set") {
        // The last space splits name from value: "mute 1 true" sets "mute 1" to "true", so a value
        // cannot contain a space; only an existing attribute is set, and the value is stored raw.
        const size_t last = arguments.rfind(' ');
        if (last == std::string::npos)
            return "-ERR no value\r\n";
        const std::string name = arguments.substr(0, last);
        const auto value = amp.attributes.find(name);
        if (value == amp.attributes.end())
            return "-ERR unknown attribute\r\n";
        value->second = arguments.substr(last + 1);
        return "+OK\r\n";
    }
    if (verb == "peek" || verb == "poke") {
        std::istringstream args(arguments);
        std::string hex;
        args >> hex;
        // The address must be "0x" and at least one more character; its high 16 bits pick the
        // block and the low 16 the first word, so 0x50003 starts at word 3 of block 5.
        if (hex.rfind("0x", 0) != 0 || hex.size() < 3)
            return "-ERR bad address\r\n";
        const unsigned long address = std::stoul(hex.substr(2), nullptr, 16);
        const int type = static_cast<int>(address >> 16);
        const size_t start = address & 0xFFFF;
        const auto block = amp.blocks.find(type);
        if (block == amp.blocks.end())
            return "-ERR no such block\r\n";
        auto &words = block->second;
        if (verb == "peek") {
            long count = 0;
            // peek needs a count of at least 1 whose words all lie inside the block.
            if (!(args >> count) || count < 1 || start + count > words.size())
                return "-ERR out of range\r\n";
            return "+OK \"value\":" +
                   bracket_list(std::vector<uint32_t>(words.begin() + start,
                                                      words.begin() + start + count)) +
                   "\r\n";
        }
        std::string list;
        std::getline(args, list);
        list = trim(list);
        // Values are a bracketed list of decimal numbers; reading stops at the first token that is
        // not a number, each value is cut to 32 bits, and the list must be non-empty and fit
        // inside the block.
        if (list.size() < 2 || list.front() != '[' || list.back() != ']')
            return "-ERR bad list\r\n";
        std::istringstream values(list.substr(1, list.size() - 2));
        std::vector<uint32_t> poked;
        unsigned long v = 0;
        while (values >> v)
            poked.push_back(static_cast<uint32_t>(v));
        if (poked.empty() || start + poked.size() > words.size())
            return "-ERR out of range\r\n";
        for (size_t i = 0; i < poked.size(); ++i)
            words[start + i] = poked[i];
        return "+OK\r\n";
    }
    return "-ERR unknown command\r\n";
}

} // namespace tovo_test
