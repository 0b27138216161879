#pragma once
// The backend's service object: one instance, made by main and shared by
// every thread. It owns the tables, the device registry, the two job queues
// with their worker threads, the project's dirty state, the websocket client
// queues and the web server.
//
// Threads: eight processing threads pop `request_queue` and run requests
// through the handler table; the monitoring's own requests (its syncs and
// their passes) run on the threads of a lane of their own instead, so that no
// operation holds them up; one transactor pops `transaction_queue` and
// writes rows back (apply_transaction); one monitor schedules a monitoring
// sync about once a second; a requeue thread per lane hands a waiting sync
// request back to its queue after a short pause. Lock order: model_mutex, then
// the device registry's mutexes, then one table lock; client_list_mutex before
// a client queue's mutex; save_time_mutex is held for one step only. Nothing
// talks to an amplifier while holding model_mutex.
#include "backend/model/generic_model.h"
#include "backend/model/model.h"
#include "backend/service/blocking_queue.h"
#include "backend/service/client_queue.h"
#include "backend/service/delayed_requeue.h"
#include "backend/service/live_requests.h"
#include "backend/service/registered_devices.h"
#include "backend/service/request_handler.h"
#include "backend/service/request_lane.h"
#include "backend/service/service_hooks.h"
#include "backend/service/table_update.h"
#include "backend/service/typed_login_store.h"
#include "common/thread_shortage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv {

class api {
public:
    api();
    ~api();
    api(const api &) = delete;
    api &operator=(const api &) = delete;

    // ---- tables (only before start(): the list stays fixed while running) ----
    void add_generic_model(const std::string &name);
    // Exact, case-sensitive name; throws generic_model_not_found. `logins` is
    // not in the list.
    generic_model &get_generic_model(std::string_view name);
    const std::deque<generic_model> &tables() const { return tables_; }
    // The tables the configuration file holds, in list order: all but
    // `requests`, which are work in flight, not part of the project.
    std::vector<generic_model *> saved_tables();
    std::vector<std::string> table_names() const;

    // ---- wiring (before start()) ----
    void set_request_handlers(request_handler_table handlers) { handlers_ = std::move(handlers); }
    const request_handler_table &request_handlers() const { return handlers_; }
    void set_hooks(service_hooks hooks) { hooks_ = std::move(hooks); }
    const service_hooks &hooks() const { return hooks_; }

    // ---- life ----
    // Starts the worker threads, queues the working-copy load and starts the
    // web server. False when a web server hook is set and the server failed.
    bool start(const std::string &web_folder);
    // Stops the threads (finished write-backs are still applied), saves the
    // configuration (pages hear "save_failed" when that fails), notifies the
    // pages, stops the web server and saves again what changed meanwhile (or
    // what the first save could not write). False when the configuration
    // could not be saved in the end (last_save_error() says why).
    bool stop();
    // Starts the service's own threads (processing, transactor, monitor)
    // that start() could not: at a task limit their work waits in its queue
    // until one can be had. The main thread calls it at every turn of its
    // control loop; it does nothing when none is missing, or once stopping.
    void start_missing_threads();
    // A worker that gives up: sets quit_flag and closes both job queues.
    void quit();

    // ---- requests and write-backs ----
    // Validates, inserts into `requests` and queues a copy (a monitoring
    // request in the monitoring lane, any other on `request_queue`); the
    // caller's row receives its id, a new one whatever id it carried. Throws
    // std::invalid_argument for a row without `method`.
    void schedule_request(model &request);
    // The same for a caller that hands its row over: it is queued without a
    // second copy. Answers the new request's id.
    int schedule_request(model &&request);
    // A job a page registered (its row in `requests`, with the id the
    // request carries) starts as `request`: the registered row takes its
    // attributes and it is queued. False, with nothing changed, when no row
    // has that id or the request with that id was started already.
    bool start_registered_request(model &request);
    // Writes one row into its table, marks the project dirty, notifies the
    // pages, autosaves, requeues or erases a finished request. A row that a
    // request's operation read or made (table_update::request_id) is dropped
    // instead when a load has replaced the tables since that request was
    // made: the rows it was meant for are gone, whatever rows of the new
    // project now carry their ids.
    void apply_transaction(table_update update, bool notify);
    // The same for a caller that holds model_mutex (an association checks
    // that no load came after its request and changes the tables in one
    // step under it), except that it never saves: a save takes model_mutex.
    // The next write-back saves when one is due.
    void apply_transaction_holding_model(table_update update, bool notify);
    // Whether a load (working copy, import, sync rollback or cancel) has
    // replaced the project's tables since the request with this id was made.
    // Asked while the request is live (see live_requests.h: each request
    // notes the count of loads when its id is handed out). An id that names
    // no live request (0, or a request that is over): false.
    bool made_before_last_load(int request_id) const;
    // How many times a load has replaced the tables. Work that reads the
    // tables and writes what it made of them a while later (a Tesira design
    // import) compares the count at both ends, the second time under
    // model_mutex, which every load holds.
    std::uint64_t loads_done() const { return loads_done_.load(); }
    // Whether the request with this id runs (queued, running, waiting for
    // its next look, its rows on their way): false for a row a page
    // registered and never started, and for one whose request is over.
    bool request_is_running(int id) const { return live_requests_.runs(id); }

    // ---- dirty state and notifications ----
    // A change to `table` (after it is made): the project counts as changed
    // and the pages hear "project_dirty", at every change (not for
    // `requests`; `ui_states` is saved but leaves the project's mark alone).
    void mark_project_dirty(const generic_model &table);
    // Whether the project counted as changed before.
    bool set_project_dirty(bool dirty);
    bool is_project_dirty();
    // What a project save needs to mark the project up to date afterwards:
    // the count of changes when it cleared the mark, before it read the
    // tables, and whether the project was changed then.
    struct project_save_mark {
        std::uint64_t changes = 0;
        bool was_dirty = false;
    };
    // Clears the mark for the file to be written with it, counting the
    // changes in the same step.
    project_save_mark clear_project_mark_for_save();
    // After the project file is written: marks the project up to date and
    // tells the pages, unless a change has come since the mark was cleared
    // (it may have missed the tables the save read). False then, and the
    // project stays changed.
    bool set_project_up_to_date(const project_save_mark &mark);
    // After a save that failed: the project is changed again if it was.
    void restore_project_mark(const project_save_mark &mark);
    // Tells the pages the project's mark as it stands (after a load).
    void announce_project_mark();
    // Queues `text` for every open page. A page whose queue overflows is
    // taken off the list (its queue closes, so its sender drops the page).
    void broadcast_message(const std::string &text);
    // `synced` "true" becomes "false" in frames and channels, quietly.
    void reset_synced();
    // A queue added after stop() closed the client list is closed at once,
    // so a page that connects during the stop cannot hold the stop up.
    void add_client_queue(client_queue *queue);
    void remove_client_queue(client_queue *queue);

    // ---- the configuration file (configuration_store.cpp) ----
    // Caller holds model_mutex. False when the file could not be written:
    // the dirty flag then stays set (a later save tries again), and the
    // failure is reported (report_failed_save).
    bool save_data_model();
    bool save_data_model_locked();
    // The errno of the last save of the configuration that failed to write
    // it (0: it did not fail, or nothing could tell why).
    int last_save_error() const { return last_save_error_.load(); }
    // A save that did not happen: logged ("Could not save <what> to <path>;
    // it stays marked as changed") and told to the pages ("save_failed").
    void report_failed_save(const std::string &what, const std::string &path);
    // Caller holds model_mutex. A file that does not parse, or holds bad
    // ids, is moved aside and the template is loaded in its place. The
    // devices are left to rebuild_devices, which the caller runs once it has
    // let model_mutex go; it holds a binding_change of the registry from
    // before the load until after that rebuild. Replacing the tables counts
    // as a load for made_before_last_load (so does clear_models, which asks
    // the same of its caller).
    void load_data_model(bool copy_template_when_missing);
    // Takes model_mutex for the load, then rebuilds the devices without it.
    void load_data_model_locked(bool copy_template_when_missing);
    // Rebuilds the device registry from `frames` (the generate_devices hook).
    // Every load is followed by one, on the loading thread, before the load's
    // request ends. Never with model_mutex held: making a device talks to its
    // amplifier, which costs seconds when it does not answer, and every sync
    // start and save would wait for it. With `keep_offline_marks` (a sync
    // rollback) amplifiers that were offline stay marked so.
    void rebuild_devices(bool keep_offline_marks);
    // After a change of a few frames' bindings (their server address, device
    // id, frame type or module class; a frame added bound or deleted; an
    // association): makes the devices of the keys it touched anew, as a
    // rebuild would, lets the old ones go, and has the frames' rows read as
    // not yet answered until the new binding answers (the remake_devices
    // hook). The caller holds a binding_change from before the change until
    // this returns, and no lock (never model_mutex).
    void remake_devices(const rebound_frames &rebound);
    void clear_models();

    // ---- paths and version (set by main before start()) ----
    void set_version_text(const std::string &text) { version_text_ = text; }
    void set_configuration_path(const std::string &path) { configuration_path_ = path; }
    void set_template_path(const std::string &path) { template_path_ = path; }
    void set_examples_path(const std::string &path) { examples_path_ = path; }
    const std::string &version_text() const { return version_text_; }
    const std::string &configuration_path() const { return configuration_path_; }
    const std::string &template_path() const { return template_path_; }
    const std::string &examples_path() const { return examples_path_; }

    // Wall-clock seconds (the hook's clock when one is set).
    std::int64_t now_seconds() const;
    std::int64_t last_save_time();

    // ---- shared state, used by handlers and the web layer ----
    // Whole-model lock: configuration load and save, import, project save and
    // sync transactions.
    std::mutex model_mutex;
    // Tesira logins; never saved and not reachable by name.
    generic_model logins{"logins"};
    // Tesira logins typed on the page that wait for their server's verdict.
    typed_login_store typed_logins;
    device_registry devices;
    blocking_queue<model> request_queue;
    blocking_queue<table_update> transaction_queue;
    // Set by stop() and quit(), cleared by start(); read by main's control loop.
    std::atomic<bool> quit_flag{false};
    // Something other than `requests` changed since the last save or load.
    std::atomic<bool> dirty_flag{false};
    // Set once the load queued by start() has run: until then the web layer
    // refuses changes, which the load would replace.
    std::atomic<bool> working_copy_loaded{false};

private:
    // Checks a request to schedule and gives it its type and first status.
    void prepare_request(model &request) const;
    // Numbers a request anew and inserts it into `requests`, live.
    void insert_request(model &request);
    void start_threads();
    void processing_thread();
    void transactor_thread();
    void monitor_thread();
    // One request through the handler table, its row then handed to the
    // transactor; what a request throws fails that request only.
    void run_request(model &request, const std::string &tid);
    // A request on a monitoring lane thread.
    void run_monitoring_request(model &request);
    // Queues a request in the monitoring lane or on `request_queue`.
    void queue_request(model &&request);
    // A plain finished request: its write-back is not stored; the row leaves
    // `requests` instead (see finish_requests).
    bool is_finished_request(const table_update &update) const;
    // Erases finished requests from `requests` (a burst of them under one
    // lock) and tells the pages what each write-back changed.
    void finish_requests(std::vector<table_update> &write_backs);
    // apply_transaction, with the autosave when `may_save`.
    void apply(table_update update, bool notify, bool may_save);
    // Any other write-back: stored, announced, requeued when asked; one a
    // load has outlived is dropped.
    void write_back(table_update update, bool notify, bool may_save = true);
    // Stores the row (update or insert); false, with nothing stored, when a
    // load replaced the tables after the row's request was made, or when the
    // row is no longer there.
    bool store(table_update &update, std::vector<std::string> &changed);
    // The numbering of `requests` asks whether an id no row carries is free,
    // for a request made now (`runs`) or a row by itself.
    bool claim_request_id(int id, bool runs);
    // Replaces the tables (all of them at once, as far as the write-backs
    // can tell) and counts the load.
    void replace_tables(const std::function<void()> &replace);
    // The log line for the write-backs of a request a load outlived: one per
    // request, a bounded number per load. Empty when none is due. Called
    // with tables_swap_mutex_ held.
    std::string outlived_line(const table_update &update);
    // A request marked `requeue`: one that waits ("wait") after a pause,
    // one that goes on to its next step at once.
    void requeue(model request);
    void record_save_time();
    void autosave_if_due();
    // Sleeps up to `duration` unless stop() or quit() wakes it.
    void pause_monitor(std::chrono::milliseconds duration);
    void wake_monitor();
    // Closes the list of pages: the queues on it drain and close, and a
    // queue added later is closed at once.
    void close_client_queues();

    std::deque<generic_model> tables_; // a deque: references stay valid as it grows
    generic_model *requests_ = nullptr;
    generic_model *ui_states_ = nullptr;
    request_handler_table handlers_;
    service_hooks hooks_;

    // The processing threads, then the transactor, then the monitor thread;
    // one that could not be started yet is an empty (not joinable) slot.
    std::vector<std::thread> threads_;
    thread_shortage service_threads_{"Service threads",
                                     "their work waits in its queue, and the main thread tries "
                                     "again every 250 ms"};
    std::mutex monitor_wake_mutex_;
    std::condition_variable monitor_wake_;

    std::string configuration_path_;
    std::string template_path_;
    std::string examples_path_;
    std::string version_text_;

    std::mutex save_time_mutex_;
    std::int64_t last_save_time_ = 0;
    std::atomic<int> last_save_error_{0};

    // Held while a load replaces the tables, and while a write-back of a
    // request's operation is checked and stored: no such write-back can pass
    // its check before a load and land in the tables after it.
    std::mutex tables_swap_mutex_;
    // Written under tables_swap_mutex_; read without it too.
    std::atomic<std::uint64_t> loads_done_{0};
    live_requests live_requests_;
    // Under tables_swap_mutex_: the requests whose dropped write-backs the
    // log has told of since the latest load, and whether it said that it
    // tells of no more.
    std::vector<int> outlived_logged_;
    bool outlived_log_full_ = false;

    // The project's changes and its mark move together: a save that marks
    // the project up to date can tell whether a change came after it had
    // cleared the mark. Held for one step, before the `project_dirty`
    // table's lock and client_list_mutex (the pages hear the marks in the
    // order they were set).
    std::mutex project_mark_mutex_;
    std::uint64_t project_changes_ = 0;

    std::mutex client_list_mutex_;
    std::vector<client_queue *> client_queues_;
    bool client_list_closed_ = false;

    std::unique_ptr<web_server> web_server_;

    // A sync request that still waits for its frame requests comes back
    // after this pause (declared after request_queue, which it feeds).
    delayed_requeue waiting_requeue_;
    // The monitoring's syncs and live passes, and their pause between looks.
    request_lane monitoring_lane_;
    delayed_requeue monitoring_requeue_;
    // The retries of amplifiers that count as offline.
    request_lane retry_lane_;
    // How schedule_request's numbering asks for an id: for a request made now.
    const generic_model::id_claim claim_for_request_;
};

// The monitoring's own requests: its syncs (direction "get_monitor") and
// their frame requests (method "get_monitor"). They travel in their lane;
// the retries of amplifiers that count as offline (`retry` "true") in a lane
// of their own.
bool is_monitoring_request(const model &request);
bool is_monitoring_retry(const model &request);

// The calling thread's id as "0x" + lower-case hex: the prefix of every
// worker thread's log lines.
std::string thread_id_string();

} // namespace orv
