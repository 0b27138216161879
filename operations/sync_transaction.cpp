#include "operations/sync_transaction.h"

#include "backend/model/configuration_file.h"
#include "backend/model/generic_model.h"
#include "backend/model/model_compare.h"
#include "backend/model/model_json.h"
#include "backend/model/xml_files.h"
#include "backend/service/api.h"
#include "backend/service/monitoring_pace.h"
#include "backend/service/request_dispatcher.h"
#include "common/files.h"
#include "common/logger.h"
#include "devices/device.h"
#include "devices/tesira_server_state.h"
#include "operations/device_registry.h"
#include "operations/sync_copies.h"
#include "operations/unasked_amplifiers.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace orv {

namespace {

// Says how many amplifiers were not asked, of those the project still binds.
void report_unasked(const std::vector<model> &frames) {
    std::set<std::string> bound;
    for (const model &frame : frames)
        if (is_associated(frame))
            bound.insert(frame.get_string_or("device_id", ""));
    const auto now = unasked_amplifiers::clock::now();
    unasked_amplifiers::process().keep_only(bound, now);
    unasked_amplifiers::process().report(now);
}

bool is_known_direction(const std::string &direction) {
    return direction == "get" || direction == "put" || direction == "get_monitor";
}

std::optional<int> read_id(const model &request, const char *name) {
    const std::string *text = request.find(name);
    return text ? parse_row_id(*text) : std::nullopt;
}

float tolerance_of(const std::string &key) {
    if (key == "attenuation")
        return 0.125f;
    if (key == "fuse_current_limit" || key == "threshold" || key == "actual_vpl_threshold" ||
        key == "flexi_desired_vpl")
        return 0.05f;
    return 0.005f;
}

// The copy is read back with white space trimmed and inner runs made one
// blank; the tables are compared the same way, or every name with two
// blanks would show up as renamed after each download.
std::string normalized(const std::string &text) {
    std::string out;
    bool pending_blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank)
            out += ' ';
        pending_blank = false;
        out += c;
    }
    return out;
}

// A record field as a JSON string body: names come from amplifiers and pages
// and may hold quotes, backslashes or line breaks.
std::string json_field(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

void append_record(std::string &out, const std::vector<std::string> &fields) {
    if (!out.empty())
        out += ',';
    out += '[';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '"' + json_field(fields[i]) + '"';
    }
    out += "] ";
}

std::string routed_or_name(const model &row) {
    if (const std::string *routed = row.find("routed_name"))
        return *routed;
    return row.get_string_or("name", "");
}

// A frame request of the transaction (not the sync request itself) in this
// status.
bool is_frame_request(const model &row, const std::string &transaction_id,
                      std::string_view status) {
    return row.equals("transaction_id", transaction_id) && !row.equals("method", "sync") &&
           row.equals("status", status);
}

// When each running monitoring round started, by transaction id: the sync
// request itself carries whole seconds only.
class round_starts {
public:
    using clock = std::chrono::steady_clock;

    void note(const std::string &transaction_id) {
        const clock::time_point now = clock::now();
        std::lock_guard lock(mutex_);
        // A round whose sync never came back (the service stopped meanwhile)
        // is forgotten after a while.
        std::erase_if(started_,
                      [&](const auto &entry) { return now - entry.second > forget_after; });
        started_[transaction_id] = now;
    }
    // How long the round has been running; 0 for one not noted.
    clock::duration age(const std::string &transaction_id) const {
        std::lock_guard lock(mutex_);
        const auto found = started_.find(transaction_id);
        return found == started_.end() ? clock::duration::zero() : clock::now() - found->second;
    }
    void forget(const std::string &transaction_id) {
        std::lock_guard lock(mutex_);
        started_.erase(transaction_id);
    }

private:
    static constexpr std::chrono::minutes forget_after{1};
    mutable std::mutex mutex_;
    std::map<std::string, clock::time_point> started_;
};

round_starts &monitoring_rounds() {
    static round_starts rounds;
    return rounds;
}

// Whether a monitoring round is over: none of its passes waits any more, or
// the round has had its time. A pass still running, or not yet started (its
// Tesira server's passes all busy), goes on beside the next round, which
// leaves its amplifier out: no amplifier ever has two passes under way.
bool monitoring_round_over(api &service, const std::string &transaction_id) {
    return monitoring_rounds().age(transaction_id) >= monitoring_round_budget ||
           finished(service.get_generic_model("requests"), transaction_id);
}

// The amplifiers (by `device_id`) whose monitor pass or retry has not ended.
// A row that only reads "wait" (a page registered it and never started it)
// holds no amplifier out of the round.
std::set<std::string> amplifiers_in_passes(api &service) {
    std::set<std::string> under_way;
    service.get_generic_model("requests").for_each([&](const model &row) {
        if (row.equals("method", "get_monitor") && row.equals("status", "wait") &&
            service.request_is_running(row.id))
            under_way.insert(row.get_string_or("device_id", ""));
        return true;
    });
    return under_way;
}

// What a waiting sync lacks of what its start gave it ("" when nothing).
std::string missing_wait_attribute(const model &request) {
    const std::string *transaction = request.find("transaction_id");
    if (!transaction || transaction->empty())
        return "transaction_id";
    const std::string *timestamp = request.find("timestamp");
    if (!timestamp || timestamp->empty())
        return "timestamp";
    const char *end = timestamp->data() + timestamp->size();
    long long seconds = 0;
    const std::from_chars_result read = std::from_chars(timestamp->data(), end, seconds);
    if (read.ec != std::errc() || read.ptr != end)
        return "usable timestamp";
    return std::string();
}

} // namespace

// Transaction ids: version-4 UUIDs from one Mersenne Twister in its default
// state, so a run's ids follow the same sequence at every start.
std::string new_transaction_id() {
    static std::mutex mutex;
    static boost::mt19937 engine;
    static boost::uuids::basic_random_generator<boost::mt19937> generator(engine);
    std::lock_guard lock(mutex);
    return boost::uuids::to_string(generator());
}

bool finished(const generic_model &requests, const std::string &transaction_id) {
    bool result = true;
    requests.for_each([&](const model &row) {
        if (is_frame_request(row, transaction_id, "wait")) {
            result = false;
            return false;
        }
        return true;
    });
    return result;
}

bool failed(const generic_model &requests, const std::string &transaction_id) {
    bool result = false;
    requests.for_each([&](const model &row) {
        if (is_frame_request(row, transaction_id, "fail")) {
            result = true;
            return false;
        }
        return true;
    });
    return result;
}

void sync::dosync(model &request) {
    const std::string direction = request.get_string_or("direction", "");
    if (!is_known_direction(direction)) {
        log_message("unknown sync direction: \"" + log_excerpt(direction) + "\"");
        request.set("status", "fail");
        return;
    }
    std::lock_guard lock(service_.model_mutex);
    // Copies of "get" syncs that have left `requests` since the last sync
    // (a monitoring sync starts every second) go now.
    forget_copies_of_gone_requests(service_);
    const std::string transaction_id = new_transaction_id();
    request.set("status", "wait");
    request.set("transaction_id", transaction_id);
    request.set("timestamp", std::to_string(service_.now_seconds()));

    if (direction == "get") {
        // The copy is the state a rollback returns to: without it the
        // download must not start.
        const bool saved = service_.save_data_model();
        const std::string copy = saved ? copy_to_temp_file(service_.configuration_path()) : "";
        if (copy.empty()) {
            log_message("sync get refused: the configuration could not be saved and copied");
            request.set("status", "fail");
            return;
        }
        log_message("Making copy of current config before downloading amp");
        log_message(copy);
        record_sync_copy(service_, request.id, copy);
        request.set("current_config", copy);
    }
    request.set("requeue", "true");

    // Frame rows are copied first: no table lock is held while the device
    // registry is asked about a frame's device.
    generic_model &frames = service_.get_generic_model("frames");
    std::vector<model> rows;
    if (request.has("frame_id")) {
        const std::optional<int> frame_id = read_id(request, "frame_id");
        try {
            if (frame_id)
                rows.push_back(frames.get(*frame_id));
        } catch (const model_not_found &) {
        }
        if (rows.empty()) {
            log_message("sync: the frame " + log_excerpt(request.get_string("frame_id")) +
                        " is not there");
            request.set("status", "fail");
            request.erase("requeue");
            return;
        }
    } else {
        rows = frames.get_all();
    }
    if (direction == "get_monitor") {
        monitoring_rounds().note(transaction_id);
        report_unasked(rows);
        schedule_monitor_passes(rows, transaction_id);
        return;
    }
    schedule_unanswering_first(rows);
    for (const model &frame : rows)
        request_frame_sync(frame, transaction_id, direction);
}

void sync::schedule_monitor_passes(const std::vector<model> &frames,
                                   const std::string &transaction_id) {
    // A new pass would only queue behind the one under way, or find its
    // amplifier busy.
    const std::set<std::string> under_way = amplifiers_in_passes(service_);
    const std::int64_t now = amp::device::monotonic_ms();
    for (const model &frame : frames) {
        if (frame.equals("frame_excluded", "1") || !is_associated(frame) ||
            under_way.count(frame.get_string("device_id")) != 0)
            continue;
        model request = frame_request(frame, "get_monitor");
        const bool tesira = frame.equals("frame_type", "tesira");
        const std::string server = frame.get_string_or("server_address", "");
        // An amplifier that counts as offline is tried again once its retry
        // is due, apart from the round: its time-outs must hold no live pass
        // and no round.
        const std::shared_ptr<amp::device> device = find_bound_device(service_, frame);
        if (device && device->is_offline()) {
            // Before its retry is due, only rows that do not say so yet (or
            // not why: not asked, or silent) get a pass, which marks them
            // without asking the amplifier.
            if (now - device->last_access_ms.load() < offline_retry_interval_ms &&
                frame.equals("mon_network_status", "offline") &&
                frame.get_string_or("mon_frame_reason", "") == device->unasked_reason())
                continue;
            request.set("retry", "true");
            // The retries of a silent server's amplifiers take turns, so one
            // probe decides for all of them; those of a server that answers
            // (its blocks that do not wait out their own time-outs) run side
            // by side.
            if (tesira && tesira_server_state::counts_silent(server))
                request.set("server_address", server);
        } else {
            request.set("transaction_id", transaction_id);
            // The monitoring's lane runs the passes of one Tesira server's
            // amplifiers a few at a time.
            if (tesira)
                request.set("server_address", server);
        }
        service_.schedule_request(std::move(request));
    }
}

model sync::frame_request(const model &frame, const std::string &method) {
    model request;
    request.set("frame_id", std::to_string(frame.id));
    request.set("device_id", frame.get_string("device_id"));
    request.set("channels", frame.get_string_or("channels", ""));
    request.set("method", method);
    return request;
}

void sync::schedule_unanswering_first(std::vector<model> &frames) {
    // A frame whose amplifier left its last exchange unanswered will most
    // likely spend its request waiting out retries (about a second per
    // exchange). Queued in table order behind a hundred others, that second
    // would start only when they are done and come on top of them; queued
    // first, it passes while the other threads read the live amplifiers. The
    // order of the answering ones is kept.
    // Only a device made for the frame's binding tells about its amplifier.
    std::stable_partition(frames.begin(), frames.end(), [this](const model &frame) {
        const std::shared_ptr<amp::device> device =
            is_associated(frame) ? find_bound_device(service_, frame) : nullptr;
        return device && device->timeout_streak.load() > 0;
    });
}

void sync::request_frame_sync(const model &frame, const std::string &transaction_id,
                              const std::string &direction) {
    if (frame.equals("frame_excluded", "1") || !is_associated(frame))
        return;
    if (direction != "get" && direction != "get_monitor") {
        // The offline mark of an old binding's device says nothing about
        // the amplifier the frame is bound to now.
        const std::shared_ptr<amp::device> device = find_bound_device(service_, frame);
        if (device && device->is_offline())
            return;
    }
    model request = frame_request(frame, direction);
    request.set("transaction_id", transaction_id);
    service_.schedule_request(std::move(request));
}

void sync::wait_sync(model &request) {
    // A sync sent without "status" "start" comes here first, with no
    // transaction to wait for.
    const std::string missing = missing_wait_attribute(request);
    if (!missing.empty()) {
        log_message("sync request " + std::to_string(request.id) + " cannot wait: it has no " +
                    missing + " (a sync begins with \"status\": \"start\")");
        request.set("status", "fail");
        request.erase("requeue");
        return;
    }
    const std::string transaction_id = request.get_string("transaction_id");
    const std::string direction = request.get_string_or("direction", "");
    const bool over = direction == "get_monitor"
                          ? monitoring_round_over(service_, transaction_id)
                          : finished(service_.get_generic_model("requests"), transaction_id);
    if (!over) {
        request.set("requeue", "true");
        return;
    }
    if (direction == "get_monitor") {
        monitoring_rounds().forget(transaction_id);
        finish_get_monitor(request);
    } else if (direction == "get") {
        finish_get(request);
    } else if (direction == "put") {
        finish_put(request);
    } else {
        log_message("unknown sync request: \n" + row_log_text(request));
        request.set("status", "fail");
    }
    const long long started = request.get<long long>("timestamp");
    request.set("transaction_time", std::to_string(service_.now_seconds() - started));
}

void sync::finish_get_monitor(model &request) {
    const bool any_failed =
        failed(service_.get_generic_model("requests"), request.get_string("transaction_id"));
    request.set("status", any_failed ? "fail" : "done");
}

void sync::finish_put(model &request) {
    request.set("status", "done");
    if (failed(service_.get_generic_model("requests"), request.get_string("transaction_id")))
        request.set("status", "fail");
}

void sync::finish_get(model &request) {
    request.set("status", "done");
    const bool any_failed =
        failed(service_.get_generic_model("requests"), request.get_string("transaction_id"));
    request.set("any_disconnected", any_failed ? "true" : "false");
    log_message("detect diffs");
    std::lock_guard lock(service_.model_mutex);
    // Only the copy this backend took for this request is compared.
    std::string differences;
    if (detect_diffs(recorded_sync_copy(service_, request.id), differences)) {
        log_message("diff results:");
        log_message(log_excerpt_of_escaped(differences));
        request.set("diff_result", differences);
    }
}

bool sync::detect_diffs(const std::string &copy_path, std::string &out) {
    const xml_tree tree = copy_path.empty() ? xml_tree() : load_xml_file(copy_path);
    saved_frames_.clear();
    saved_channels_.clear();
    try {
        load_models(tree, "configuration.frames", saved_frames_);
        load_models(tree, "configuration.channels", saved_channels_);
    } catch (const std::exception &e) {
        log_message(std::string("The configuration copy does not load: ") + log_excerpt(e.what()));
        saved_frames_.clear();
        saved_channels_.clear();
    }
    std::string records;
    const bool frames_differ =
        diff_rows(saved_frames_, service_.get_generic_model("frames"), records);
    const bool channels_differ =
        diff_rows(saved_channels_, service_.get_generic_model("channels"), records);
    out = records.empty() ? std::string() : "[" + records + "]";
    return frames_differ || channels_differ;
}

bool sync::diff_rows(const std::vector<model> &saved, const generic_model &table,
                     std::string &out) {
    if (table.size() != saved.size())
        return true;
    bool differs = false;
    int position = 0;
    for (const model &old_row : saved) {
        // A row that is gone while the counts agree (one removed, another
        // added) compares as a row with no attributes.
        model current;
        try {
            current = table.get(old_row.id);
        } catch (const model_not_found &) {
        }
        const bool channel = old_row.has("frame_id");
        const std::string label_key = channel ? "frame_name" : "name";
        const std::string old_label = old_row.get_string_or(label_key, "");
        const std::string new_label = current.get_string_or(label_key, "");
        const std::string old_name = old_row.get_string_or("name", "");
        const std::string new_name = current.get_string_or("name", "");
        const std::string frame_type = old_row.get_string_or("frame_type", "mirel");

        for (const auto &[key, value] : old_row.attributes()) {
            if (!is_diff_key(key, frame_type))
                continue;
            const bool routed = channel && key == "name";
            const std::string before = routed ? routed_or_name(old_row) : value;
            const std::string after =
                routed ? routed_or_name(current) : current.get_string_or(key, "");
            if (values_equal(normalized(before), normalized(after), tolerance_of(key)))
                continue;
            append_record(out, {old_row.get_string_or("device_id", ""),
                                channel ? std::to_string(position) : std::string("frame"), key,
                                before, after, old_label, new_label, routed ? before : old_name,
                                routed ? after : new_name});
            differs = true;
        }
        ++position;
    }
    return differs;
}

bool sync::is_diff_key(const std::string &key, const std::string &frame_type) {
    static const char *const always[] = {
        "fuse_type",          "fuse_current_limit", "t1_cable_resistance",  "t2_cable_resistance",
        "flexi_desired_vpl",  "flexi_crest_factor", "flexi_z_nominal_load", "actual_vpl_threshold",
        "t1_upper_threshold", "t1_lower_threshold", "t1_ref_impedance",     "t2_ref_impedance",
        "t1_frequency",       "t2_frequency",       "t1_amplitude",         "t2_amplitude",
        "t1_factor",          "t2_factor"};
    for (const char *name : always)
        if (key == name)
            return true;
    if (frame_type == "mirel")
        return key == "name";
    return key == "gain" || key == "threshold" || key == "profile" || key == "attenuation";
}

void sync::rollback(model &request) {
    const std::optional<int> sync_request_id = read_id(request, "sync_request_id");
    const std::string copy = sync_request_id ? recorded_sync_copy(service_, *sync_request_id) : "";
    log_message("replacing the current config with:");
    log_message(copy.empty() ? std::string("(no recorded copy)") : copy);
    if (copy.empty()) {
        log_message("rollback refused: no configuration copy was recorded for that sync request");
        request.set("status", "fail");
        return;
    }
    if (const std::string *given = request.find("current_config"); given && *given != copy)
        log_message("rollback: the page's copy name is ignored; using the recorded one");

    std::unique_lock lock(service_.model_mutex);
    // Read and parsed before anything changes: a copy that is gone or spoilt
    // must not leave an empty project behind.
    try {
        read_configuration_file(copy, service_.table_names());
    } catch (const std::exception &e) {
        log_message(std::string("rollback refused: the configuration copy does not load: ") +
                    log_excerpt(e.what()));
        request.set("status", "fail");
        return;
    }
    if (!copy_file(copy, service_.configuration_path())) {
        log_message("rollback refused: the configuration copy could not be installed");
        request.set("status", "fail");
        return;
    }
    const binding_change change(service_.devices);
    service_.clear_models();
    service_.load_data_model(false);
    forget_sync_copy(service_, *sync_request_id);
    lock.unlock();
    // Before the put that follows is requeued, so it finds the new devices.
    service_.rebuild_devices(true);

    // The named sync request stays among the transactions: its write-back
    // carries its transaction id, without which the transactor would take it
    // for a finished request to erase.
    model finished_sync(*sync_request_id);
    finished_sync.set("status", "done");
    try {
        const model named = service_.get_generic_model("requests").get(*sync_request_id);
        if (const std::string *transaction = named.find("transaction_id"))
            finished_sync.set("transaction_id", *transaction);
    } catch (const model_not_found &) {
    }
    service_.transaction_queue.push(
        table_update(service_.get_generic_model("requests"), std::move(finished_sync)));

    if (request.equals("status", "cancel")) {
        request.set("status", "done");
    } else {
        request.set("status", "start");
        request.set("direction", "put");
        request.set("requeue", "true");
    }
}

void handle_sync_start(model &request, api &service) {
    sync(service).dosync(request);
}

void handle_sync_wait(model &request, api &service) {
    sync(service).wait_sync(request);
}

void handle_sync_rollback(model &request, api &service) {
    sync(service).rollback(request);
}

} // namespace orv
