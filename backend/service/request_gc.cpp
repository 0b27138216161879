#include "backend/service/request_gc.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace orv {

void gc_requests(generic_model &requests, const request_runs &runs) {
    std::unordered_set<std::string> finished;
    std::unordered_set<std::string> running;
    requests.for_each([&](const model &row) {
        if (row.equals("method", "sync") && row.equals("direction", "get_monitor")) {
            // An empty id would match every request that has none.
            const std::string *transaction = row.find("transaction_id");
            if (transaction && !transaction->empty()) {
                if (row.equals("status", "done") || row.equals("status", "fail"))
                    finished.insert(*transaction);
                else if (runs(row.id))
                    running.insert(*transaction);
            }
        }
        return true;
    });
    std::vector<int> ids;
    requests.for_each([&](const model &row) {
        const std::string transaction = row.get_string_or("transaction_id", "");
        if (finished.count(transaction) == 0 &&
            !(row.equals("method", "get_monitor") && running.count(transaction) == 0))
            return true;
        // A monitor pass (or retry) still running stays: the next rounds see
        // by its row that its amplifier has one under way. A row that only
        // reads "wait" (a page registered it and never started it) would
        // keep its amplifier out of every round.
        if (!(row.equals("status", "wait") && runs(row.id)))
            ids.push_back(row.id);
        return true;
    });
    if (!ids.empty())
        requests.erase(ids);
}

} // namespace orv
