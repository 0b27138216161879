#include "backend/service/request_gc.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace orv {

void gc_requests(generic_model &requests) {
    std::unordered_set<std::string> finished;
    requests.for_each([&finished](const model &row) {
        if (row.equals("method", "sync") && row.equals("direction", "get_monitor") &&
            (row.equals("status", "done") || row.equals("status", "fail"))) {
            // An empty id would match every request that has none.
            const std::string *transaction = row.find("transaction_id");
            if (transaction && !transaction->empty())
                finished.insert(*transaction);
        }
        return true;
    });
    if (finished.empty())
        return;

    std::vector<int> ids;
    requests.for_each([&](const model &row) {
        if (finished.count(row.get_string_or("transaction_id", "")) != 0)
            ids.push_back(row.id);
        return true;
    });
    requests.erase(ids);
}

} // namespace orv
