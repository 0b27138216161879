#pragma once
// orv::generic_model: a named table of rows under a reader-writer lock.
//
// Readers (get, get_all, find, find_all, for_each, contains, size) share the
// lock; writers hold it exclusively for the whole operation. No operation
// holds the locks of two tables. Rows leave the table only as copies, except
// inside for_each, whose predicate sees the stored rows under the shared lock.
//
// Row order is the vector order: the order of every listing, of the
// configuration file and of the JSON arrays. Erasing a row moves the last row
// into its place (constant time); the other rows keep their order.
//
// Ids: a row inserted with id 0 gets the next id; a row with an id keeps it
// and (unless the table keeps rising) raises the next id above it. An id that
// is already present is refused (duplicate_model_id), as is one outside
// 1..2147483647 (invalid_model_id).
#include "backend/model/model.h"
#include "backend/model/model_errors.h"
#include "backend/model/row_index.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// What happens to the numbering when a table is emptied (clear, assign, or
// erasing its only row), and when it reaches 2147483647.
enum class id_numbering {
    // Numbering starts again at 1: the ids of a loaded project come from its
    // file, and a new project counts from 1. Past the top, the lowest free
    // ids are handed out.
    restart_when_emptied,
    // The next id keeps rising within a run and comes round to 1 past the
    // top, skipping every id a row carries or the table's id claim refuses.
    // For `requests`: pages, subscriptions and late write-backs still name
    // ids of finished requests, so an id comes back only once all the others
    // have been handed out (weeks of monitoring), and never while something
    // holds it. Rows with ids of their own do not move the numbering.
    keep_rising,
};

class generic_model {
public:
    explicit generic_model(std::string name,
                           id_numbering numbering = id_numbering::restart_when_emptied);
    // A copy with a lock of its own (the source is held shared meanwhile).
    generic_model(const generic_model &source);
    ~generic_model();
    generic_model &operator=(const generic_model &) = delete;
    static generic_model copy_locked(const generic_model &source) { return generic_model(source); }

    const std::string &name() const { return name_; }
    id_numbering numbering() const { return numbering_; }

    using id_claim = std::function<bool(int id)>;

    // Next id to hand out. Callers that must know the ids of rows before
    // inserting them (a new frame and its channels) take one with
    // take_next_id(), without the lock, and insert rows carrying it.
    std::atomic<std::uint32_t> next_id{1};
    // next_id.fetch_add(1), checked to lie in 1..2147483647. Once the counter
    // has passed 2147483647 (a row came with that id), a table that restarts
    // its numbering hands out its lowest free ids instead; a table that keeps
    // rising comes round to 1. invalid_model_id only when every id is taken.
    int take_next_id();

    // For a keep_rising table: what besides its rows holds ids. Asked, under
    // the table's lock, about each id the numbering comes to that no row
    // carries; answers whether the id is free, and takes it when it is (the
    // claim may note what it needs about the row being numbered). It must
    // not touch this table. Set before the table is used; copies have none.
    void set_id_claim(id_claim claim) { id_claim_ = std::move(claim); }

    // Numbers the row when its id is 0, writes the id and the `id` attribute
    // back into the caller's row and appends a copy.
    // Throws duplicate_model_id or invalid_model_id (the table is unchanged).
    void insert(model &row);
    // The same, numbering with `claim` in place of the table's id claim.
    void insert(model &row, const id_claim &claim);
    // The same for a row the caller hands over (no copy); answers its id.
    int insert(model &&row);
    // Inserts rows the caller hands over, in order, each carrying its id
    // (taken with take_next_id()) and its `id` attribute, under one lock:
    // all of them, or none when one id is invalid or present
    // (invalid_model_id / duplicate_model_id, the table unchanged).
    void insert_all(std::vector<model> rows);
    // Inserts unless a row with the row's id exists; true when inserted.
    bool insert_if_absent(model &row);
    // Replaces the row with the row's id, or inserts it.
    void upsert(model &row);
    // The stored row with the row's id takes the given attributes, keeping its
    // position. An absent id changes nothing; answers whether it was present.
    bool replace(const model &row);
    // Merges `row` into a copy of the stored row with the same id (collecting
    // the changed attribute names), then stores the copy back. An absent id
    // changes nothing and answers false. A merge rule that throws leaves the
    // stored row unchanged.
    bool update(const model &row, std::vector<std::string> *changed = nullptr);

    void erase(int id);
    void erase(const std::vector<int> &ids);
    // Erases the rows with these ids and hands them over (no copy): the rows
    // that were present, in list order; an id listed twice is taken once.
    std::vector<model> take(const std::vector<int> &ids);
    // Erases the rows whose attribute equals `text` exactly (rows without the
    // attribute do not match).
    void erase_where(std::string_view name, std::string_view text);
    void clear();
    // Replaces every row by `rows`, in order (ids kept, 0 numbered). Refused as
    // a whole (duplicate_model_id / invalid_model_id) before anything changes.
    void assign(std::vector<model> rows);

    // Throws model_not_found.
    model get(int id) const;
    // Copies of the rows that exist, in list order; an id listed twice is
    // copied twice.
    std::vector<model> get(const std::vector<int> &ids) const;
    std::vector<model> get_all() const;
    // First row in table order whose attribute equals `text`; model_not_found
    // when none does.
    model find(std::string_view name, std::string_view text) const;
    std::vector<model> find_all(std::string_view name, std::string_view text) const;
    // Calls `visit` on each stored row in order until it answers false. The
    // shared lock is held throughout: the predicate must not touch this table
    // again, not even to read (a waiting writer would deadlock it). Doing so
    // throws std::logic_error instead of hanging.
    void for_each(const std::function<bool(const model &)> &visit) const;

    bool contains(int id) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // prefix + "." + table + "." + table less its last character:
    // ("frames", "configuration") -> "configuration.frames.frame".
    static std::string element_path(const std::string &table_name, const std::string &prefix);
    // prefix + "." + table.
    static std::string table_path(const std::string &table_name, const std::string &prefix);

private:
    class visit_guard;

    void check_not_visiting() const;
    // Checks the row's id (numbering it when 0) and writes it into the row.
    void number_unlocked(model &row, const id_claim &claim);
    void insert_unlocked(model &row);
    void insert_new_unlocked(model &&row); // id already checked, not present
    bool replace_unlocked(const model &row);
    void erase_unlocked(int id);
    void clear_unlocked();
    const model *get_unlocked(int id) const;
    bool contains_unlocked(int id) const { return position_index_.contains(id); }
    void rebuild_index();
    void raise_next_id(int id);
    void reset_numbering();
    std::optional<int> take_counted_id(); // nullopt once the counter has passed the range
    int take_free_id_unlocked();
    // keep_rising: the next id from next_id on, round the top, that neither
    // `taken` (the rows) nor `claim` holds. Caller holds the lock exclusively.
    template <typename Taken>
    int take_rising_id_unlocked(const Taken &taken, const id_claim &claim);
    static constexpr std::uint32_t first_id_past_range = 0x80000000u;

    const std::string name_;
    const id_numbering numbering_;
    // The table's reader-writer lock (a Boost shared_mutex), kept out of
    // this header, which most of the program includes.
    class table_lock;
    const std::unique_ptr<table_lock> lock_;
    std::vector<model> rows_;
    // id -> position in rows_. Positions (unlike addresses) survive the
    // vector's growth, so this one index serves every lookup by id.
    row_index position_index_;
    // Where the search for a free id goes on (see take_free_id_unlocked).
    std::atomic<std::uint32_t> free_id_cursor_{1};
    id_claim id_claim_;
};

} // namespace orv
