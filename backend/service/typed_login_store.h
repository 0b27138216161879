#pragma once
// The logins typed on the page that wait for their Tesira server's verdict,
// kept by the service object beside its `logins` table. The operations that
// hold, offer and settle them are in operations/device_logins.h.
//
// A typed login answers a server (its address and the login name its prompt
// shows), not the dialogues that happen to wait at the moment it is typed:
// it is held for that server until the server takes it ("Welcome") or turns
// it away, and every connection to that server offers it meanwhile. A login
// job follows the logins it typed by their tickets until each has its
// verdict, or its time is up and it withdraws those still waiting.
//
// One mutex, held for single steps only (never while a server is asked).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv {

class typed_login_store {
public:
    using clock = std::chrono::steady_clock;
    using ticket = std::uint64_t;

    struct credentials {
        std::string user;
        std::string password;
        bool operator==(const credentials &) const = default;
    };
    enum class verdict {
        awaited,   // held, offered to the server's connections
        accepted,  // the server said "Welcome" to it
        refused,   // the server turned it away
        withdrawn, // replaced by a newer one, or its job's time ran out
    };

    // Holds `login` for the server at `server` under the login name `name`;
    // a login held there before is withdrawn. Answers the new one's ticket.
    ticket hold(const std::string &server, const std::string &name, credentials login);
    // The login held for that server and name.
    std::optional<credentials> held(const std::string &server, const std::string &name) const;
    // The servers that hold a login under the login name `name`.
    std::vector<std::string> servers_holding(const std::string &name) const;
    // The server's verdict (accepted or refused) on `login`: when it is the
    // login held for that server and name, it ends with that verdict and is
    // held no longer. Answers whether it was.
    bool settle(const std::string &server, const std::string &name, const credentials &login,
                verdict outcome);
    // What became of the login with that ticket (awaited while it is held).
    verdict outcome(ticket login) const;
    // The login with that ticket is held no longer, if it still was.
    void withdraw(ticket login);

    // A login job: the logins it typed, and until when it waits for them.
    struct job {
        std::vector<ticket> logins;
        clock::time_point deadline;
    };
    // Jobs by request id; a job's logins are forgotten with it.
    void add_job(int request_id, job waiting);
    std::optional<job> find_job(int request_id) const;
    void end_job(int request_id);

private:
    void withdraw_locked(ticket login);
    // Withdraws what the job still waits for, and forgets its logins.
    void end_job_locked(const job &ended);

    struct held_login {
        ticket number;
        credentials login;
    };
    mutable std::mutex mutex_;
    ticket next_ticket_ = 1;
    // By (server address, login name).
    std::map<std::pair<std::string, std::string>, held_login> held_;
    std::map<ticket, verdict> outcomes_;
    std::map<int, job> jobs_;
};

} // namespace orv
