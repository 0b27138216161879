#pragma once
// Sync transactions: one sync request ("get", "put" or "get_monitor") drives
// one frame request per bound frame, tied together by a transaction id. The
// sync request is handed back and forth between the processing threads and
// the transactor (`requeue`, with a pause of a few milliseconds between
// looks) until none of its frame requests waits, then it records the
// outcome. A monitoring round ("get_monitor") waits for its passes only
// within its second (monitoring_pace.h): a pass still running, or not yet
// started, goes on beside the next round, which leaves its amplifier out.
// Amplifiers that count as offline are retried apart from the rounds, in a
// lane of their own, once their retry is due. Before a "get" the
// configuration is saved and copied; afterwards
// the copy is compared with the tables (`diff_result`), and the page may put
// the copy back (rollback, which then writes it to the amplifiers, or
// cancel).
//
// The copy a rollback restores is only the one this backend recorded for the
// named sync request, never a path a page sends; it is read and parsed before
// any table is emptied.
#include "backend/model/model.h"

#include <string>
#include <vector>

namespace orv {

class api;
class generic_model;

class sync {
public:
    explicit sync(api &service) : service_(service) {}

    // (sync, "start"): a new transaction id, the copy for a "get", and one
    // frame request per bound frame that is not excluded. A direction other
    // than "get", "put" and "get_monitor" ends "fail" with nothing scheduled.
    void dosync(model &request);
    // (sync, "wait"): requeued while a frame request waits, then finished.
    void wait_sync(model &request);
    // (sync, "rollback" / "cancel"): the tables become the recorded copy
    // again and the devices are rebuilt (offline marks kept) once
    // model_mutex is let go; a rollback goes on as a "put" sync. "fail" with
    // nothing changed when there is no usable copy.
    void rollback(model &request);

    // Schedules a monitoring round's passes: one per bound frame that is not
    // excluded and whose amplifier has no pass under way; for an amplifier
    // that counts as offline, a retry apart from the round ("retry"), once
    // it is due.
    void schedule_monitor_passes(const std::vector<model> &frames,
                                 const std::string &transaction_id);
    // The frame request of one frame (without a transaction).
    static model frame_request(const model &frame, const std::string &method);
    // Schedules the frame request of one frame, or none (excluded, unbound,
    // or for a write, its device offline).
    void request_frame_sync(const model &frame, const std::string &transaction_id,
                            const std::string &direction);
    // Puts the frames whose amplifiers left their last exchange unanswered
    // before the others, keeping the order within each group.
    void schedule_unanswering_first(std::vector<model> &frames);

    void finish_get_monitor(model &request);
    void finish_get(model &request);
    void finish_put(model &request);

    // Compares the configuration copy at `copy_path` with the tables; the
    // records go to `out` ("" when none). True when anything differed.
    bool detect_diffs(const std::string &copy_path, std::string &out);
    bool diff_rows(const std::vector<model> &saved, const generic_model &table, std::string &out);
    static bool is_diff_key(const std::string &key, const std::string &frame_type);

private:
    api &service_;
    std::vector<model> saved_frames_;
    std::vector<model> saved_channels_;
};

// A new version-4 transaction id (from a Mersenne Twister in its default
// state: the sequence is the same at every start).
std::string new_transaction_id();

// Whether no frame request of the transaction waits any more, and whether one
// of them failed (the sync request itself never counts).
bool finished(const generic_model &requests, const std::string &transaction_id);
bool failed(const generic_model &requests, const std::string &transaction_id);

void handle_sync_start(model &request, api &service);
void handle_sync_wait(model &request, api &service);
void handle_sync_rollback(model &request, api &service);

} // namespace orv
