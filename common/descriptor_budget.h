#pragma once
// The descriptors the process's device sockets may hold at once. A Mirel
// exchange opens a socket of its own (the first monitoring round of a large
// site asks every amplifier at once), a Tesira amplifier keeps a connection
// open, and the open-file limit is one for all of them and for the web
// server, the files and the log. So every device socket takes a place here
// before it opens and gives it back once it is closed; the budget is sized at
// start from the limit less what the rest of the process needs, and a socket
// that finds no place waits for one (bounded) instead of failing with EMFILE
// and taking the descriptor a save or a page needed.
//
// Places are handed to waiters in the order they came, so a burst of
// exchanges cannot keep one waiting past its bound while newer ones pass.
// Connections that stay open hold at most `connection_places` of them, so
// they never leave the exchanges without.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class descriptor_budget {
public:
    using clock = std::chrono::steady_clock;

    // One place, given back when the object ends (or `give_back`). Empty when
    // none was had.
    class place {
    public:
        place() = default;
        place(place &&other) noexcept;
        place &operator=(place &&other) noexcept;
        place(const place &) = delete;
        place &operator=(const place &) = delete;
        ~place() { give_back(); }
        explicit operator bool() const { return budget_ != nullptr; }
        void give_back();

    private:
        friend class descriptor_budget;
        place(descriptor_budget *budget, bool connection)
            : budget_(budget), connection_(connection) {}
        descriptor_budget *budget_ = nullptr;
        bool connection_ = false;
    };

    // A shortage is over once no socket has waited for this long (and the
    // places in use are down to three quarters): a large site's monitoring
    // rounds, a second apart, make one shortage, not two log lines a round.
    static constexpr std::chrono::seconds kShortageCalm{10};

    // Until sized, a budget does not limit (tests of single devices, tools).
    explicit descriptor_budget(clock::duration shortage_calm = kShortageCalm)
        : shortage_calm_(shortage_calm) {}
    descriptor_budget(const descriptor_budget &) = delete;
    descriptor_budget &operator=(const descriptor_budget &) = delete;

    // The budget of the process, sized by `main` at start.
    static descriptor_budget &process();

    // Sets how many places there are, and how many of them connections that
    // stay open may hold. `limit_text` names the limit in the log lines;
    // `cause` says, in an installer's words, what keeps a socket without a
    // place ("this computer's open-file limit (1024)").
    void size(std::size_t places, std::size_t connection_places, std::string limit_text,
              std::string cause = {});

    // What an amplifier's rows say while its socket got no place: it was not
    // asked, which is not the same as silent.
    std::string unasked_reason() const;

    // A place for a socket that lives for one exchange: at once when one is
    // free and nobody waits, otherwise in turn, waiting at most `wait`.
    place take(std::chrono::milliseconds wait);
    // The same for a connection that stays open; none, without waiting, once
    // connections hold all the places they may.
    place take_for_connection(std::chrono::milliseconds wait);

    std::size_t places() const;
    std::size_t in_use() const;
    std::size_t peak_in_use() const;
    // The takes in line for a place now.
    std::size_t waiting() const;
    // Takes that waited out their bound, since the start.
    std::size_t given_up() const;

private:
    struct waiter {
        std::condition_variable granted_changed;
        bool connection = false;
        bool granted = false; // the place is its own
        bool refused = false; // a connection past its share: taken out of the line
    };

    place take(std::chrono::milliseconds wait, bool connection);
    void give_back(bool connection);
    // Notes a place taken (under the mutex).
    void count_taken(bool connection);
    // The line that ends a shortage once the pressure is off, or empty.
    std::string end_shortage_if_over();

    const clock::duration shortage_calm_;
    mutable std::mutex mutex_;
    std::size_t places_ = static_cast<std::size_t>(-1);
    std::size_t connection_places_ = static_cast<std::size_t>(-1);
    std::size_t in_use_ = 0;
    std::size_t connections_ = 0;
    std::size_t peak_ = 0;
    std::size_t given_up_ = 0;
    std::deque<waiter *> waiting_;
    std::string limit_text_;
    std::string cause_;
    // One shortage: from the first take that finds no place until nobody has
    // waited for kShortageCalm and the places in use are down to three
    // quarters. Logged at its start, at its first give-up, and at its end
    // with what it cost.
    bool short_ = false;
    bool short_of_connections_ = false;
    bool give_up_logged_ = false;
    clock::time_point short_since_{};
    clock::time_point last_wait_end_{};
    std::size_t short_waits_ = 0;
    std::size_t short_given_up_ = 0;
    clock::duration short_longest_wait_{};
};
