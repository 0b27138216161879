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
// verdict, or its time is up and it withdraws those still waiting. A login
// replaced after a dialogue sent it still gets that dialogue's verdict: its
// job says what the server made of it.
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
        awaited,   // held, offered to the server's connections (or in flight)
        accepted,  // the server said "Welcome" to it
        refused,   // the server turned it away
        withdrawn, // replaced before it was sent, its job ended, its server left
    };
    // How long a login that a dialogue sent, and that a newer one replaced
    // meanwhile, still waits for that dialogue's verdict: a dialogue ends
    // within 30 s.
    static constexpr std::chrono::seconds in_flight_wait{35};

    // Holds `login` for the server at `server` under the login name `name`,
    // for the job `job` (a request id; 0: none). A login held there before
    // is held no longer: withdrawn when no dialogue sent it yet, else in
    // flight, waiting for the verdict of the dialogue that carries it.
    // Answers the new one's ticket.
    ticket hold(const std::string &server, const std::string &name, credentials login, int job = 0);
    // The login held for that server and name.
    std::optional<credentials> held(const std::string &server, const std::string &name) const;
    // A dialogue sends `login` to the server: when it is the held one, its
    // verdict is awaited also once a newer one replaces it.
    void note_sent(const std::string &server, const std::string &name, const credentials &login);
    // Whether a dialogue sent the login with that ticket.
    bool was_sent(ticket login) const;
    // The servers that hold a login under the login name `name`.
    std::vector<std::string> servers_holding(const std::string &name) const;
    enum class settled { none, held, in_flight };
    // The server's verdict (accepted or refused) on `login`: when it is the
    // login held for that server and name, or one in flight there, it ends
    // with that verdict. Answers which it was.
    settled settle(const std::string &server, const std::string &name, const credentials &login,
                   verdict outcome);
    // What became of the login with that ticket (awaited while it is held or
    // in flight).
    verdict outcome(ticket login);
    // The login with that ticket is held no longer, if it still was.
    void withdraw(ticket login);
    // The logins held or in flight: for whom, and for which job.
    struct holding {
        ticket number;
        std::string server;
        std::string name;
        int job;
    };
    std::vector<holding> holdings() const;

    // A login job: the logins it typed, and until when it waits for them.
    struct job {
        std::vector<ticket> logins;
        clock::time_point deadline;
        // Logins held for a server that turned out not to carry the name
        // (its prompt shows another, or it asks for none).
        std::vector<ticket> not_carried;
        // Logins tried in a dialogue of the job's own.
        std::vector<ticket> tried_alone;
    };
    // Jobs by request id; a job's logins are forgotten with it.
    void add_job(int request_id, job waiting);
    std::optional<job> find_job(int request_id) const;
    void note_not_carried(int request_id, ticket login);
    // Notes that the job tries `login` in a dialogue of its own: false when
    // it did so before (or the job is gone).
    bool note_tried_alone(int request_id, ticket login);
    void end_job(int request_id);

private:
    void withdraw_locked(ticket login);
    // Withdraws what the job still waits for, and forgets its logins.
    void end_job_locked(const job &ended);

    struct held_login {
        ticket number;
        credentials login;
        int job = 0;
        bool sent = false;
    };
    struct in_flight_login {
        std::string server;
        std::string name;
        held_login login;
        clock::time_point replaced;
    };
    mutable std::mutex mutex_;
    ticket next_ticket_ = 1;
    // By (server address, login name).
    std::map<std::pair<std::string, std::string>, held_login> held_;
    std::vector<in_flight_login> in_flight_;
    std::map<ticket, verdict> outcomes_;
    std::map<int, job> jobs_;
};

} // namespace orv
