#include "backend/service/api.h"

#include "backend/service/monitoring_pace.h"
#include "common/logger.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <stdexcept>

namespace orv {

namespace {

// The transactor saves when more than this many seconds have passed since
// the last save or load (exactly 10 is not enough).
constexpr std::int64_t autosave_interval_seconds = 10;

// A waiting sync request looks at its frame requests about a hundred times a
// second: its end comes at most this late after its last frame request's,
// and the look costs a walk of `requests` instead of a busy processing thread
// and transactor.
constexpr std::chrono::milliseconds waiting_requeue_pause{10};

// The group of a monitor pass in its lane: the Tesira server it asks, if any.
std::string tesira_server_of(const model &request) {
    return request.get_string_or("server_address", "");
}

// A load whose requests were busy with many amplifiers (a sync of every
// frame, a monitoring round) outlives that many of them: the log tells of
// this many requests per load, then says it tells of no more.
constexpr std::size_t outlived_requests_logged = 10;

// What the pages are told a changed row now holds. The merge rules may have
// rewritten values of the update (a drive level raised to its minimum, a
// sensitivity recomputed from the gain), so rows of the project are read
// back; a request's write-back carries the whole row and is stored as sent.
model stored_row(generic_model &table, const model &update, bool is_requests) {
    if (is_requests)
        return update;
    try {
        return table.get(update.id);
    } catch (const model_not_found &) {
        return update; // erased meanwhile: announced as sent
    }
}

// The names of the attributes of `update` that `stored` lacks or holds with
// another text, as a merge would list them.
std::vector<std::string> changed_attributes(const model &stored, const model &update) {
    std::vector<std::string> changed;
    for (const auto &[name, text] : update.attributes()) {
        const std::string *old = stored.find(name);
        if (!old || *old != text)
            changed.push_back(name);
    }
    return changed;
}

// Ends the run of the request whose own row a write-back carries, however
// the write-back ends, unless the request goes on (requeued).
class run_ending {
public:
    run_ending(live_requests &live, const table_update &update)
        : live_(update.from_run ? &live : nullptr), id_(update.row.id) {}
    ~run_ending() {
        if (live_)
            live_->end_run(id_);
    }
    run_ending(const run_ending &) = delete;
    run_ending &operator=(const run_ending &) = delete;
    void goes_on() { live_ = nullptr; }

private:
    live_requests *live_;
    int id_;
};

} // namespace

api::api()
    : waiting_requeue_([this](model &&request) { request_queue.push(std::move(request)); },
                       waiting_requeue_pause),
      monitoring_lane_(request_lane::limits{monitoring_lane_threads, monitoring_lane_thread_bound,
                                            lane_doubt_after, lane_idle_end, "monitoring lane"},
                       tesira_server_of, passes_per_tesira_server,
                       passes_per_tesira_server_in_doubt),
      monitoring_requeue_([this](model &&request) { monitoring_lane_.push(std::move(request)); },
                          waiting_requeue_pause),
      retry_lane_(request_lane::limits{retry_lane_threads, retry_lane_thread_bound,
                                       lane_doubt_after, lane_idle_end, "retry lane"},
                  tesira_server_of, retries_per_tesira_server),
      claim_for_request_([this](int id) { return claim_request_id(id, true); }) {
    // A round's sync queues its passes and then looks at their ends: it must
    // not wait behind a thousand passes of amplifiers that have gone silent.
    monitoring_lane_.put_first(
        [](const model &request) { return request.equals("method", "sync"); });
}

api::~api() {
    // stop() joins the threads; a service that was never stopped (a test that
    // failed half-way) must still not leave them running into freed members.
    if (!threads_.empty()) {
        quit();
        for (auto &thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    monitoring_lane_.close();
    retry_lane_.close();
    monitoring_lane_.join();
    retry_lane_.join();
    // Nor may an open page keep the web server's stop waiting.
    close_client_queues();
    web_server_.reset();
}

void api::add_generic_model(const std::string &name) {
    // Pages, subscriptions and late write-backs still name finished requests,
    // so a request id comes back only once the numbering has come round, and
    // never while something holds it.
    const auto numbering =
        name == "requests" ? id_numbering::keep_rising : id_numbering::restart_when_emptied;
    generic_model &table = tables_.emplace_back(name, numbering);
    if (name == "requests") {
        requests_ = &table;
        table.set_id_claim([this](int id) { return claim_request_id(id, false); });
    } else if (name == "ui_states")
        ui_states_ = &table;
}

generic_model &api::get_generic_model(std::string_view name) {
    for (auto &table : tables_)
        if (table.name() == name)
            return table;
    throw generic_model_not_found();
}

std::vector<std::string> api::table_names() const {
    std::vector<std::string> names;
    for (const auto &table : tables_)
        names.push_back(table.name());
    return names;
}

std::int64_t api::now_seconds() const {
    if (hooks_.wall_clock)
        return hooks_.wall_clock();
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t api::last_save_time() {
    std::lock_guard lock(save_time_mutex_);
    return last_save_time_;
}

void api::record_save_time() {
    const std::int64_t now = now_seconds();
    std::lock_guard lock(save_time_mutex_);
    last_save_time_ = now;
}

bool is_monitoring_request(const model &request) {
    return request.equals("method", "get_monitor") ||
           (request.equals("method", "sync") && request.equals("direction", "get_monitor"));
}

bool is_monitoring_retry(const model &request) {
    return request.equals("method", "get_monitor") && request.equals("retry", "true");
}

void api::schedule_request(model &request) {
    insert_request(request);
    queue_request(model(request));
}

int api::schedule_request(model &&request) {
    insert_request(request);
    const int id = request.id;
    queue_request(std::move(request));
    return id;
}

void api::insert_request(model &request) {
    prepare_request(request);
    request.id = 0; // the backend numbers its requests itself
    // Live from the moment its id is handed out.
    requests_->insert(request, claim_for_request_);
}

bool api::start_registered_request(model &request) {
    prepare_request(request);
    const int id = request.id;
    if (id <= 0 || !live_requests_.begin_first_run(id, loads_done_.load()))
        return false;
    request.set("id", static_cast<unsigned>(id));
    bool replaced = false;
    try {
        replaced = requests_->replace(request);
    } catch (...) {
        live_requests_.end_run(id);
        throw;
    }
    if (!replaced) {
        live_requests_.end_run(id);
        return false;
    }
    queue_request(model(request));
    return true;
}

bool api::claim_request_id(int id, bool runs) {
    const auto claimed = live_requests_.claim(id, loads_done_.load(), runs);
    if (claimed == live_requests::claim_result::held)
        return false;
    if (claimed == live_requests::claim_result::free_again && hooks_.request_id_reused)
        hooks_.request_id_reused(id);
    return true;
}

void api::queue_request(model &&request) {
    if (is_monitoring_retry(request))
        retry_lane_.push(std::move(request));
    else if (is_monitoring_request(request))
        monitoring_lane_.push(std::move(request));
    else
        request_queue.push(std::move(request));
}

void api::prepare_request(model &request) const {
    if (!request.has("method")) {
        log_message("refuse scheduling request (did not have method attribute!");
        throw std::invalid_argument("request without method");
    }
    if (!requests_)
        throw generic_model_not_found();
    request.reserve(request.size() + 3); // the attributes set here and the id
    request.set("__type__", "request");
    if (!request.has("status"))
        request.set("status", "wait");
}

void api::apply_transaction(table_update update, bool notify) {
    apply(std::move(update), notify, true);
}

void api::apply_transaction_holding_model(table_update update, bool notify) {
    apply(std::move(update), notify, false);
}

void api::apply(table_update update, bool notify, bool may_save) {
    if (is_finished_request(update)) {
        std::vector<table_update> finished;
        finished.push_back(std::move(update));
        finish_requests(finished);
        if (may_save)
            autosave_if_due();
    } else {
        write_back(std::move(update), notify, may_save);
    }
}

bool api::is_finished_request(const table_update &update) const {
    // Failed requests and those of a sync transaction stay for their callers.
    const model &row = update.row;
    return update.table == requests_ && row.equals("status", "done") &&
           !row.equals("requeue", "true") && !row.has("transaction_id");
}

void api::finish_requests(std::vector<table_update> &write_backs) {
    if (write_backs.empty())
        return;
    std::vector<int> ids;
    ids.reserve(write_backs.size());
    for (const table_update &update : write_backs)
        ids.push_back(update.row.id);
    const std::vector<model> stored = requests_->take(ids);
    // Gone from the table first: the id is free once neither holds it.
    for (const table_update &update : write_backs)
        if (update.from_run)
            live_requests_.end_run(update.row.id);
    // `stored` keeps the order of `ids`, less the rows that were gone (a
    // request erased meanwhile, or one finished twice): those announce nothing.
    std::size_t next = 0;
    for (const table_update &update : write_backs) {
        const model &row = update.row;
        if (next == stored.size() || stored[next].id != row.id)
            continue;
        const std::vector<std::string> changed = changed_attributes(stored[next++], row);
        if (changed.empty() || !hooks_.build_notification)
            continue;
        try {
            const std::string message = hooks_.build_notification(requests_->name(), row, changed);
            if (!message.empty())
                broadcast_message(message);
        } catch (const std::exception &e) {
            log_message("Notification of request " + std::to_string(row.id) +
                        " failed: " + log_excerpt(e.what()));
        }
    }
    write_backs.clear();
}

void api::write_back(table_update update, bool notify, bool may_save) {
    generic_model &table = *update.table;
    model &row = update.row;
    const bool requeued = row.equals("requeue", "true");
    if (requeued)
        row.erase("requeue");

    const bool insert = !row.has("id");
    run_ending ending(live_requests_, update);
    std::vector<std::string> changed;
    // A row that is no longer there takes nothing, and a request whose row
    // has gone is over: it is not run again either.
    if (!store(update, changed))
        return;
    if (insert) {
        mark_project_dirty(table);
    } else if (!changed.empty()) {
        mark_project_dirty(table);
        if (hooks_.build_notification) {
            const std::string message = hooks_.build_notification(
                table.name(), stored_row(table, row, &table == requests_), changed);
            if (!message.empty())
                broadcast_message(message);
        }
        if (&table != requests_ && notify)
            broadcast_message("sigupdate");
    }

    if (may_save)
        autosave_if_due();

    if (requeued) {
        if (update.from_run)
            ending.goes_on();
        else // a page asks a request to run again
            live_requests_.begin_run(row.id, loads_done_.load());
        requeue(std::move(row));
    }
}

bool api::store(table_update &update, std::vector<std::string> &changed) {
    generic_model &table = *update.table;
    std::unique_lock swap(tables_swap_mutex_, std::defer_lock);
    // A request's own row is always written: its status is what its caller
    // waits for, and `requests` survives every load.
    if (update.request_id != 0 && &table != requests_) {
        swap.lock();
        if (made_before_last_load(update.request_id)) {
            const std::string line = outlived_line(update);
            swap.unlock();
            if (!line.empty())
                log_message(line);
            return false;
        }
    }
    if (update.row.has("id"))
        return table.update(update.row, &changed);
    table.insert(update.row);
    return true;
}

bool api::made_before_last_load(int request_id) const {
    const std::optional<std::uint64_t> loads = live_requests_.loads_when_made(request_id);
    return loads && *loads < loads_done_.load();
}

void api::replace_tables(const std::function<void()> &replace) {
    std::lock_guard swap(tables_swap_mutex_);
    // Counted however the replacing ends: tables it replaced before a failure
    // are replaced all the same. Every request made so far noted a lower
    // count, every later one notes this one.
    const auto note_load = [this] {
        ++loads_done_;
        outlived_logged_.clear();
        outlived_log_full_ = false;
    };
    try {
        replace();
    } catch (...) {
        note_load();
        throw;
    }
    note_load();
}

std::string api::outlived_line(const table_update &update) {
    if (std::find(outlived_logged_.begin(), outlived_logged_.end(), update.request_id) !=
        outlived_logged_.end())
        return std::string();
    if (outlived_logged_.size() < outlived_requests_logged) {
        outlived_logged_.push_back(update.request_id);
        const std::string row = update.row.has("id") ? "row " + std::to_string(update.row.id)
                                                     : std::string("a new row");
        return "Write-backs of request " + std::to_string(update.request_id) +
               " dropped: a load replaced the project after the request was made (first: " +
               update.table->name() + " " + row + ")";
    }
    if (outlived_log_full_)
        return std::string();
    outlived_log_full_ = true;
    return "Further write-backs of requests made before the load are dropped without a line";
}

void api::requeue(model request) {
    if (!request.equals("status", "wait"))
        queue_request(std::move(request));
    else if (is_monitoring_request(request))
        monitoring_requeue_.hold(std::move(request));
    else
        waiting_requeue_.hold(std::move(request));
}

void api::autosave_if_due() {
    // The stop saves once its last write-backs are in: an autosave meanwhile
    // would write the whole project once more while the user waits.
    if (quit_flag)
        return;
    const std::int64_t now = now_seconds();
    bool save_due = false;
    {
        std::lock_guard lock(save_time_mutex_);
        save_due = now - last_save_time_ > autosave_interval_seconds;
    }
    if (save_due && dirty_flag) {
        log_message("Writing configuration to disk...");
        save_data_model_locked();
    }
}

void api::mark_project_dirty(const generic_model &table) {
    if (&table == requests_)
        return;
    dirty_flag = true;
    // Page layout changes are worth saving but do not make the project count
    // as changed.
    if (&table == ui_states_)
        return;
    std::lock_guard lock(project_mark_mutex_);
    ++project_changes_;
    set_project_dirty(true);
    // Every change, also of a project changed already (a page may read the
    // tables again on it). A monitoring pass writes thousands of rows: a
    // page's queue keeps one of these waiting at most.
    broadcast_message("project_dirty");
}

bool api::set_project_dirty(bool dirty) {
    const bool was_dirty = is_project_dirty();
    model row(1);
    row.set("project_dirty", dirty);
    get_generic_model("project_dirty").upsert(row);
    return was_dirty;
}

api::project_save_mark api::clear_project_mark_for_save() {
    std::lock_guard lock(project_mark_mutex_);
    const project_save_mark mark{project_changes_, is_project_dirty()};
    set_project_dirty(false);
    return mark;
}

bool api::set_project_up_to_date(const project_save_mark &mark) {
    std::lock_guard lock(project_mark_mutex_);
    // A page's edit lands in its table before it marks the project: one
    // counted since the mark was cleared may have come after the save read
    // that table, and has marked the project changed again itself.
    if (project_changes_ != mark.changes) {
        log_message("The project changed while it was saved; it stays marked as changed");
        return false;
    }
    set_project_dirty(false);
    broadcast_message("project_up_to_date");
    return true;
}

void api::announce_project_mark() {
    // Read and told in one step: an edit that marks the project meanwhile
    // is heard after it.
    std::lock_guard lock(project_mark_mutex_);
    broadcast_message(is_project_dirty() ? "project_dirty" : "project_up_to_date");
}

void api::restore_project_mark(const project_save_mark &mark) {
    // A change since the mark was cleared has set it again by itself.
    if (mark.was_dirty)
        set_project_dirty(true);
}

bool api::is_project_dirty() {
    generic_model &table = get_generic_model("project_dirty");
    model fresh(1);
    fresh.set("project_dirty", false);
    table.insert_if_absent(fresh);
    // A page can write the flag through the table routes; "true" there must
    // not make every later load or project save throw.
    const std::string flag = table.get(1).get_string_or("project_dirty", "0");
    return flag == "1" || flag == "true";
}

void api::broadcast_message(const std::string &text) {
    std::lock_guard lock(client_list_mutex_);
    std::erase_if(client_queues_, [&text](client_queue *queue) {
        return !queue->push(text) && queue->overflowed();
    });
}

void api::reset_synced() {
    for (const char *name : {"frames", "channels"}) {
        generic_model &table = get_generic_model(name);
        for (const model &row : table.find_all("synced", "true")) {
            model change(row.id);
            change.set("synced", "false");
            table.update(change);
        }
    }
}

void api::add_client_queue(client_queue *queue) {
    std::lock_guard lock(client_list_mutex_);
    if (client_list_closed_) {
        queue->quit();
        return;
    }
    client_queues_.push_back(queue);
}

void api::remove_client_queue(client_queue *queue) {
    std::lock_guard lock(client_list_mutex_);
    std::erase(client_queues_, queue);
}

void api::quit() {
    quit_flag = true;
    devices.wake_waiters();
    waiting_requeue_.close();
    monitoring_requeue_.close();
    transaction_queue.quit();
    request_queue.quit();
    monitoring_lane_.close();
    retry_lane_.close();
    wake_monitor();
}

bool api::start(const std::string &web_folder) {
    quit_flag = false;
    if (hooks_.init_monitor_fields)
        hooks_.init_monitor_fields();
    start_threads();

    model load;
    load.set("method", "load_working_copy");
    schedule_request(load);

    if (!hooks_.start_web_server)
        return true;
    web_server_ = hooks_.start_web_server(*this, web_folder);
    if (!web_server_)
        return false;
    log_message("started webserver with mongoose version: " + web_server_->version());
    return true;
}

bool api::stop() {
    quit_flag = true;
    wake_monitor();
    // A request waiting for its device's rebuild must not hold the stop up.
    devices.wake_waiters();
    // Requests not yet started are dropped; a request that is running still
    // finishes, and every write-back queued until the processing threads have
    // ended is applied before the final save.
    request_queue.quit();
    waiting_requeue_.close();
    monitoring_requeue_.close();
    monitoring_lane_.close();
    retry_lane_.close();

    log_message("Waiting for threads to finish...");
    const std::size_t transactor = threads_.size() >= 2 ? threads_.size() - 2 : threads_.size();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (i == transactor)
            continue; // joined once every other thread has ended
        if (threads_[i].joinable())
            threads_[i].join();
    }
    monitoring_lane_.join();
    retry_lane_.join();
    transaction_queue.quit_when_drained();
    if (transactor < threads_.size() && threads_[transactor].joinable())
        threads_[transactor].join();

    log_message("Clearing thread pool...");
    while (!threads_.empty())
        threads_.pop_back();

    // Saved while the pages still listen, so that a save that fails reaches
    // them too.
    log_message("Saving data model...");
    bool saved = save_data_model_locked();

    broadcast_message("shutting_down");
    close_client_queues();

    log_message("Stopping web server...");
    if (web_server_) {
        web_server_->stop();
        web_server_.reset();
    }

    // A page may have changed a table until its server stopped; a save
    // that failed is tried once more.
    if (dirty_flag) {
        log_message("Saving data model once more...");
        saved = save_data_model_locked();
    }
    return saved;
}

void api::close_client_queues() {
    std::lock_guard lock(client_list_mutex_);
    client_list_closed_ = true;
    // Drained, so a page still receives "shutting_down".
    for (client_queue *queue : client_queues_)
        queue->quit_when_drained();
}

void api::wake_monitor() {
    // Taken so the wake-up cannot fall between the monitor's look at
    // quit_flag and its wait.
    std::lock_guard lock(monitor_wake_mutex_);
    monitor_wake_.notify_all();
}

std::string thread_id_string() {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

} // namespace orv
