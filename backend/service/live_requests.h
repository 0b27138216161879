#pragma once
// What the numbering of `requests` must know besides the table's rows. A
// request is live from the moment it is made until the transactor has
// applied its last write-back: while it is queued, runs, waits for its next
// look (requeue) or its rows are on their way back. Its id goes to no other
// request meanwhile, even once its row has gone (a monitoring round's rows
// are cleared away while the pass of a silent amplifier still runs).
//
// Each id the numbering hands out also notes how many loads had replaced the
// tables by then. Ids come round to 1 past 2147483647 (weeks of monitoring),
// so they no longer grow in the order requests are made; that count is what
// tells whether a load came after a request.
//
// One mutex, held for one step. The numbering asks it under the `requests`
// table's lock; it never takes a table lock itself.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace orv {

class live_requests {
public:
    enum class claim_result {
        held,       // a live request holds the id
        free,       // taken; the id is new in this run
        free_again, // taken; the numbering has come round, so it may have
                    // named an earlier request
    };
    // What the table's numbering asks about an id no row carries: free
    // unless a live request holds it. A free id is taken for the row being
    // numbered, with the count of loads now: for a request made now
    // (`runs`), or for a row that holds it by itself (a job a page
    // registered).
    claim_result claim(int id, std::uint64_t loads, bool runs);
    // A page asks the request with this id to run again: live (once more,
    // when it still runs).
    void begin_run(int id, std::uint64_t loads);
    // A job a page registered starts now: live, made now. False when a
    // request with that id is live already (the job was started before).
    bool begin_first_run(int id, std::uint64_t loads);
    // The last write-back of one run has been applied.
    void end_run(int id);
    // Whether the request with this id runs: queued, running, waiting for
    // its next look or its rows on their way (not a job a page registered
    // and never started).
    bool runs(int id) const;
    // How many loads there had been when the request with this id was made;
    // nullopt for an id not handed out, or whose request is over.
    std::optional<std::uint64_t> loads_when_made(int id) const;

private:
    struct entry {
        std::uint64_t loads = 0;
        int runs = 0; // 0: a registered job, held by its row only
    };
    using entries = std::unordered_map<int, entry>;
    // The entry of `id`, made when missing (from a spare node when one is
    // kept: a request a second makes and ends a node each).
    entry &entry_of(int id);
    static constexpr std::size_t max_spare = 4096;

    mutable std::mutex mutex_;
    entries entries_;
    std::vector<entries::node_type> spare_;
    int last_claimed_ = 0;
    bool came_round_ = false;
};

} // namespace orv
