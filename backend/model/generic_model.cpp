/*
 * Keeps one table of rows behind a Boost shared mutex: writers take it exclusively, readers share
 * it, and nearly every public method first makes sure the calling thread is not inside this
 * table's own for_each. Rows live in a vector, and position_index_ maps each id to its slot, so
 * lookups go through the index and an erase moves the last row into the freed slot. New ids come
 * from the atomic next_id counter, from free_id_cursor_ once that counter has run past the range,
 * or from a rising walk for keep_rising tables. The *_unlocked bodies expect the caller to hold
 * the lock already.
 */
#include "backend/model/generic_model.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <boost/thread/shared_mutex.hpp>

namespace orv {

namespace {

// Plain blocking locks: boost::shared_mutex takes an internal mutex on every
// attempt, so retrying try_lock in a loop would only slow the holder down.
template <typename Mutex> std::unique_lock<Mutex> write_lock(Mutex &mutex) {
    return std::unique_lock<Mutex>(mutex);
}

template <typename Mutex> std::shared_lock<Mutex> read_lock(Mutex &mutex) {
    return std::shared_lock<Mutex>(mutex);
}

// The tables a thread is visiting with for_each, innermost last. A predicate
// that touches its own table again would wait on the lock it holds as soon as
// a writer queues (Boost's shared_mutex lets a waiting writer block new
// readers), so that is turned into an error instead of a hang.
constexpr int max_nested_visits = 16;
// Only the first visiting_depth entries count; the slots above them keep stale pointers that
// check_not_visiting never reads.
thread_local const generic_model *visiting[max_nested_visits];
thread_local int visiting_depth = 0;

// Takes a 64-bit value so that unsigned counter values past INT_MAX stay large: 2147483648 fails
// here instead of turning negative. Zero is never a stored id, because it means the row is to be
// numbered.
bool valid_id(std::int64_t id) {
    return id >= 1 && id <= INT_MAX;
}

} // namespace

// Records the table for the nested-visit check. Past 16 nested visits nothing is pushed, and the
// destructor pops only what its own constructor pushed.
class generic_model::visit_guard {
public:
    explicit visit_guard(const generic_model *table) : pushed_(visiting_depth < max_nested_visits) {
        if (pushed_)
            visiting[visiting_depth++] = table;
    }
    ~visit_guard() {
        if (pushed_)
            --visiting_depth;
    }
    visit_guard(const visit_guard &) = delete;
    visit_guard &operator=(const visit_guard &) = delete;

private:
    bool pushed_;
};

// Reached through a pointer, so the copy constructor gives each copy a lock of its own that starts
// unheld.
class generic_model::table_lock : public boost::shared_mutex {};

generic_model::generic_model(std::string name, id_numbering numbering)
    : name_(std::move(name)), numbering_(numbering), lock_(std::make_unique<table_lock>()) {}

// The source is read under its shared lock, so the rows, the index and both counters come from one
// moment; copying a table from inside its own for_each throws instead.
generic_model::generic_model(const generic_model &source)
    : name_(source.name_), numbering_(source.numbering_), lock_(std::make_unique<table_lock>()) {
    source.check_not_visiting();
    auto lock = read_lock(*source.lock_);
    next_id.store(source.next_id.load());
    free_id_cursor_.store(source.free_id_cursor_.load());
    rows_ = source.rows_;
    position_index_ = source.position_index_;
}

generic_model::~generic_model() = default;

void generic_model::check_not_visiting() const {
    for (int i = 0; i < visiting_depth; ++i)
        if (visiting[i] == this)
            throw std::logic_error("table " + name_ + " used again inside its own for_each");
}

// A keep_rising table needs the write lock because the walk reads and moves next_id while checking
// rows. Other tables try the atomic counter with no lock at all and fall back to the free scan
// under a shared lock only once the counter is spent.
int generic_model::take_next_id() {
    if (numbering_ == id_numbering::keep_rising) {
        check_not_visiting();
        auto lock = write_lock(*lock_);
        return take_rising_id_unlocked([this](int id) { return contains_unlocked(id); }, id_claim_);
    }
    if (const auto id = take_counted_id())
        return *id;
    check_not_visiting();
    auto lock = read_lock(*lock_);
    return take_free_id_unlocked();
}

std::optional<int> generic_model::take_counted_id() {
    // fetch_add hands each caller a different value: at INT_MAX the caller gets INT_MAX and the
    // counter moves to 2147483648, so the next caller gets an invalid value and parks the counter.
    const std::uint32_t id = next_id.fetch_add(1);
    if (valid_id(id))
        return static_cast<int>(id);
    // Parked past the range, so the counter can never wrap round to ids that
    // are taken.
    next_id.store(first_id_past_range);
    return std::nullopt;
}

// A row with the highest id of all once pushed the counter to its end; from
// then on new rows take free ids from the bottom of the range, each handed
// out once even to callers that take it without the lock.
int generic_model::take_free_id_unlocked() {
    for (;;) {
        // Concurrent callers holding only the shared lock each draw a different candidate from the
        // atomic cursor. A candidate that is held is skipped and never offered again, and running
        // past INT_MAX throws.
        const std::uint32_t candidate = free_id_cursor_.fetch_add(1);
        if (!valid_id(candidate))
            throw invalid_model_id(); // every id is taken
        if (!contains_unlocked(static_cast<int>(candidate)))
            return static_cast<int>(candidate);
    }
}

template <typename Taken>
int generic_model::take_rising_id_unlocked(const Taken &taken, const id_claim &claim) {
    constexpr std::uint32_t highest = INT_MAX;
    // Starts where next_id stands, wraps from INT_MAX back to 1, and gives up after INT_MAX tries.
    // For example, with next_id at 7 and row 7 present, it stores 8 and moves on, then returns 8
    // and leaves 9. An id refused by `claim` is passed over the same way.
    for (std::uint32_t looked = 0; looked < highest; ++looked) {
        std::uint32_t id = next_id.load();
        if (!valid_id(id))
            id = 1;
        next_id.store(id == highest ? 1 : id + 1);
        if (!taken(static_cast<int>(id)) && (!claim || claim(static_cast<int>(id))))
            return static_cast<int>(id);
    }
    throw invalid_model_id(); // every id is held
}

void generic_model::raise_next_id(int id) {
    // A row's own id says nothing about where the numbering of a table that
    // keeps rising stands: past the top, that would send it back there.
    if (numbering_ == id_numbering::keep_rising)
        return;
    // An id of at most INT_MAX plus one still fits in 32 unsigned bits. For example, id 41 asks
    // for 42: a counter at 30 becomes 42, while one at 50, or one parked past the range, stays
    // where it is.
    const std::uint32_t wanted = static_cast<std::uint32_t>(id) + 1;
    std::uint32_t current = next_id.load();
    // On a failed exchange, current is reloaded, so a concurrent raise to something higher ends
    // the loop instead of being lowered.
    while (current < wanted && !next_id.compare_exchange_weak(current, wanted)) {
    }
}

void generic_model::reset_numbering() {
    // Tables with other numbering keep their counters through a clear, so an emptied table goes on
    // from where it stood.
    if (numbering_ == id_numbering::restart_when_emptied) {
        next_id.store(1);
        free_id_cursor_.store(1);
    }
}

// ---- unlocked bodies (the caller holds the lock) ----

void generic_model::number_unlocked(model &row, const id_claim &claim) {
    int id = row.id;
    // Rows given as 0 are numbered by the table's mode; any other id must lie in 1..INT_MAX. The
    // duplicate check below covers both cases, and a counted id is already consumed when it
    // throws.
    if (id == 0 && numbering_ == id_numbering::keep_rising) {
        id = take_rising_id_unlocked([this](int taken) { return contains_unlocked(taken); }, claim);
    } else if (id == 0) {
        const auto counted = take_counted_id();
        id = counted ? *counted : take_free_id_unlocked();
    } else if (!valid_id(id))
        throw invalid_model_id();
    if (contains_unlocked(id))
        throw duplicate_model_id();
    row.id = id;
    // The id is written as an attribute too, so a stored row carries it like any other value.
    row.set("id", static_cast<unsigned>(id));
}

void generic_model::insert_unlocked(model &row) {
    number_unlocked(row, id_claim_);
    // The table stores a copy; the caller's row comes back holding its assigned id.
    insert_new_unlocked(model(row));
}

void generic_model::insert_new_unlocked(model &&row) {
    const int id = row.id;
    raise_next_id(id);
    rows_.push_back(std::move(row));
    position_index_.set(id, rows_.size() - 1);
}

bool generic_model::replace_unlocked(const model &row) {
    const std::size_t *position = position_index_.find(row.id);
    if (!position)
        return false;
    model &stored = rows_[*position];
    // Skips the assignment when the caller passed the stored row itself.
    if (&stored != &row)
        stored = row;
    return true;
}

void generic_model::erase_unlocked(int id) {
    const std::size_t *position = position_index_.find(id);
    if (!position)
        return;
    // Removing the last row goes through clear_unlocked, which restarts numbering for
    // restart_when_emptied tables.
    if (rows_.size() == 1) {
        clear_unlocked();
        return;
    }
    const std::size_t p = *position;
    position_index_.erase(id);
    const std::size_t last = rows_.size() - 1;
    // Swap-and-pop, so row order changes: with [3, 8, 5], erasing 3 leaves [5, 8], and the index
    // maps 5 to slot 0.
    if (p != last) {
        rows_[p] = std::move(rows_[last]);
        position_index_.set(rows_[p].id, p);
    }
    rows_.pop_back();
}

void generic_model::clear_unlocked() {
    rows_.clear();
    position_index_.clear();
    reset_numbering();
}

const model *generic_model::get_unlocked(int id) const {
    const std::size_t *position = position_index_.find(id);
    return position ? &rows_[*position] : nullptr;
}

void generic_model::rebuild_index() {
    position_index_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        position_index_.set(rows_[i].id, i);
}

// ---- writers ----

void generic_model::insert(model &row) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    insert_unlocked(row);
}

void generic_model::insert(model &row, const id_claim &claim) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    number_unlocked(row, claim);
    insert_new_unlocked(model(row));
}

int generic_model::insert(model &&row) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    number_unlocked(row, id_claim_);
    const int id = row.id;
    insert_new_unlocked(std::move(row));
    return id;
}

// Every row must already carry a valid id; an id of 0 is rejected, not numbered. The rows of one
// call go in as a whole or not at all, and the counter is raised once, past the highest id.
void generic_model::insert_all(std::vector<model> rows) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    const std::size_t first = rows_.size();
    const std::size_t needed = first + rows.size();
    if (needed > rows_.capacity())
        rows_.reserve(std::max(needed, 2 * rows_.capacity()));
    position_index_.reserve(needed);
    int highest = 0;
    for (model &row : rows) {
        const int id = row.id;
        if (!valid_id(id) || contains_unlocked(id)) {
            // The rows of this call sit at the end: taken out again, so the
            // table is as it was.
            while (rows_.size() > first) {
                position_index_.erase(rows_.back().id);
                rows_.pop_back();
            }
            if (!valid_id(id))
                throw invalid_model_id();
            throw duplicate_model_id();
        }
        rows_.push_back(std::move(row));
        position_index_.set(id, rows_.size() - 1);
        highest = std::max(highest, id);
    }
    if (highest > 0)
        raise_next_id(highest);
}

bool generic_model::insert_if_absent(model &row) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    // A row of 0 is always inserted under a new id; only a given id that is already present
    // returns false and leaves the table as it was.
    if (row.id != 0 && contains_unlocked(row.id))
        return false;
    insert_unlocked(row);
    return true;
}

void generic_model::upsert(model &row) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    // An id of 0 never matches, so such a row is always inserted with a new id.
    if (!replace_unlocked(row))
        insert_unlocked(row);
}

bool generic_model::replace(const model &row) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    return replace_unlocked(row);
}

bool generic_model::update(const model &row, std::vector<std::string> *changed) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    const std::size_t *position = position_index_.find(row.id);
    if (!position)
        return false;
    // Merging happens on a copy that replaces the stored row only once merge returns, so a throw
    // leaves the row as it was. Changed names reach the caller only on success.
    model merged = rows_[*position];
    std::vector<std::string> names;
    merged.merge(row, changed != nullptr ? &names : nullptr);
    rows_[*position] = std::move(merged);
    if (changed != nullptr)
        for (auto &name : names)
            changed->push_back(std::move(name));
    return true;
}

void generic_model::erase(int id) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    erase_unlocked(id);
}

void generic_model::erase(const std::vector<int> &ids) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    for (const int id : ids)
        erase_unlocked(id);
}

std::vector<model> generic_model::take(const std::vector<int> &ids) {
    check_not_visiting();
    std::vector<model> taken;
    taken.reserve(ids.size());
    auto lock = write_lock(*lock_);
    for (const int id : ids) {
        const std::size_t *position = position_index_.find(id);
        if (!position)
            continue;
        // The stored row is moved out first; erase_unlocked then overwrites or pops its slot. Ids
        // that are absent, or repeated in the list, are skipped.
        taken.push_back(std::move(rows_[*position]));
        erase_unlocked(id);
    }
    return taken;
}

void generic_model::erase_where(std::string_view name, std::string_view text) {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    std::vector<int> ids;
    // Ids are gathered first because each erase moves the last row into the freed slot while rows_
    // is being walked.
    for (const model &row : rows_)
        if (row.equals(name, text))
            ids.push_back(row.id);
    for (const int id : ids)
        erase_unlocked(id);
}

void generic_model::clear() {
    check_not_visiting();
    auto lock = write_lock(*lock_);
    clear_unlocked();
}

void generic_model::assign(std::vector<model> rows) {
    check_not_visiting();
    // Ids given in the list are checked and reserved first, so that a row
    // numbered anew never takes an id that a later row of the list carries.
    std::unordered_set<int> given;
    given.reserve(rows.size());
    // Given ids are checked before the lock is taken, so a bad or repeated id throws with the
    // table untouched.
    for (const model &row : rows) {
        if (row.id == 0)
            continue;
        if (!valid_id(row.id))
            throw invalid_model_id();
        if (!given.insert(row.id).second)
            throw duplicate_model_id();
    }

    auto lock = write_lock(*lock_);
    const bool rising = numbering_ == id_numbering::keep_rising;
    // Without keep_rising, new ids fill the lowest free numbers: for ids [0, 2, 0], the first row
    // gets 1, 2 is skipped, the last row gets 3, and next_id ends at 4.
    std::uint32_t next = rising ? next_id.load() : 1;
    row_index index;
    index.reserve(rows.size());
    const auto taken = [&](int id) { return given.count(id) != 0 || index.contains(id); };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        model &row = rows[i];
        if (row.id == 0 && rising) {
            row.id = take_rising_id_unlocked(taken, id_claim_);
        } else if (row.id == 0) {
            while (taken(static_cast<int>(next)))
                ++next;
            if (!valid_id(next))
                throw invalid_model_id();
            row.id = static_cast<int>(next);
        }
        if (static_cast<std::uint32_t>(row.id) >= next)
            next = static_cast<std::uint32_t>(row.id) + 1;
        row.set("id", static_cast<unsigned>(row.id));
        index.set(row.id, i);
    }
    rows_ = std::move(rows);
    position_index_ = std::move(index);
    // A keep_rising table has already moved next_id inside take_rising_id_unlocked; the local
    // count would only send it back.
    if (!rising) {
        next_id.store(next);
        free_id_cursor_.store(1);
    }
}

// ---- readers ----

model generic_model::get(int id) const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    const model *row = get_unlocked(id);
    if (row == nullptr)
        throw model_not_found();
    return *row;
}

std::vector<model> generic_model::get(const std::vector<int> &ids) const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    std::vector<model> found;
    found.reserve(ids.size());
    for (const int id : ids)
        if (const model *row = get_unlocked(id))
            found.push_back(*row);
    return found;
}

std::vector<model> generic_model::get_all() const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    return rows_;
}

model generic_model::find(std::string_view name, std::string_view text) const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    for (const model &row : rows_)
        if (row.equals(name, text))
            return row;
    throw model_not_found();
}

std::vector<model> generic_model::find_all(std::string_view name, std::string_view text) const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    std::vector<model> found;
    for (const model &row : rows_)
        if (row.equals(name, text))
            found.push_back(row);
    return found;
}

void generic_model::for_each(const std::function<bool(const model &)> &visit) const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    // The guard is set after the lock is taken, so a visit that reaches this table again throws
    // logic_error instead of waiting on the lock it holds. A false from the visitor ends the walk.
    visit_guard guard(this);
    for (const model &row : rows_)
        if (!visit(row))
            break;
}

bool generic_model::contains(int id) const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    return contains_unlocked(id);
}

std::size_t generic_model::size() const {
    check_not_visiting();
    auto lock = read_lock(*lock_);
    return rows_.size();
}

std::string generic_model::element_path(const std::string &table_name, const std::string &prefix) {
    // Drops the last letter of the table name: ("frames", "configuration") gives
    // "configuration.frames.frame". An empty name gives "configuration..".
    const std::string element =
        table_name.empty() ? "" : table_name.substr(0, table_name.size() - 1);
    return prefix + "." + table_name + "." + element;
}

std::string generic_model::table_path(const std::string &table_name, const std::string &prefix) {
    return prefix + "." + table_name;
}

} // namespace orv
