#pragma once
// A real backend with simulated amplifiers beside it, driven only as the page
// drives it: REST routes, jobs and the websocket. The simulated peers listen
// on the device side of the test's veth pair (198.51.100.10); the backend
// reaches them across the pair. The helpers here read what the page reads.
#include "tests/operations/backend_jobs.h"
#include "tests/operations/bound_project.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

class device_backend : public backend_jobs {
protected:
    // One row by REST; an empty tree when the route does not answer 200.
    ptree row(const std::string &table, const std::string &id) {
        const auto reply = request("GET", "/" + table + "/" + id);
        return reply.status == 200 ? parse_json(reply.body) : ptree();
    }

    // The lines of the backend's log that hold `text`.
    std::string log_lines_with(const std::string &text) const {
        std::string found;
        std::istringstream log(backend.read_log());
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos)
                found += line + '\n';
        return found;
    }

    // Polls the row until `key` holds `value`; false after `timeout`.
    bool wait_for_attribute(const std::string &table, const std::string &id, const std::string &key,
                            const std::string &value, std::chrono::milliseconds timeout = 15s) {
        return eventually([&] { return attribute(row(table, id), key) == value; }, timeout);
    }

    // The status a request ends in ("done" or "fail"), polled by REST; the
    // last status seen when it has not ended within `timeout`.
    std::string wait_for_request_end(const std::string &id,
                                     std::chrono::milliseconds timeout = 20s) {
        std::string status;
        eventually(
            [&] {
                status = attribute(row("requests", id), "status");
                return status == "done" || status == "fail";
            },
            timeout);
        return status;
    }

    // The frame requests of one sync transaction, as listed by REST.
    std::vector<ptree> frame_requests(const std::string &transaction_id) {
        std::vector<ptree> found;
        for (const ptree &r : rows("requests"))
            if (attribute(r, "transaction_id") == transaction_id &&
                attribute(r, "method") != "sync")
                found.push_back(r);
        return found;
    }

    // Starts a sync in `direction` and waits for its end; the request id.
    std::string run_sync(websocket_client &page, const std::string &direction,
                         std::string *status_out = nullptr) {
        std::string id;
        const std::string heard_status =
            run_job(page, {{"method", "sync"}, {"status", "start"}, {"direction", direction}}, &id);
        const std::string status =
            heard_status == "start" ? wait_for_request_end(id) : heard_status;
        if (status_out)
            *status_out = status;
        else
            EXPECT_EQ(status, "done") << "sync " << direction << "\n" << backend.read_log();
        return id;
    }

    // The rows of `table` as one text, without the `mon_` keys the monitor
    // thread writes on its own every second.
    std::string rows_without_monitoring(const std::string &table) {
        std::string text;
        for (ptree r : rows(table)) {
            for (auto key = r.begin(); key != r.end();)
                key = key->first.rfind("mon_", 0) == 0 ? r.erase(key) : std::next(key);
            std::ostringstream row;
            boost::property_tree::write_json(row, r, false);
            text += row.str();
        }
        return text;
    }

    // The ids of the rows of `channels` that belong to frame `frame_id`, in
    // the frame's own order.
    std::vector<std::string> channel_ids(const std::string &frame_id) {
        std::vector<std::string> ids;
        std::istringstream list(attribute(row("frames", frame_id), "channels"));
        for (std::string id; list >> id;)
            ids.push_back(id);
        return ids;
    }

    // The next websocket event that carries `key` for row `id` of `table`,
    // read from `page` until `timeout`; its value.
    std::optional<std::string> next_event_value(websocket_client &page, const std::string &table,
                                                const std::string &id, const std::string &key,
                                                std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            const auto text = page.next_text(left);
            if (!text)
                return std::nullopt;
            const std::string prefix = "application/json";
            if (text->rfind(prefix, 0) != 0)
                continue;
            const ptree events = parse_json(text->substr(prefix.size()));
            for (const auto &[unused, event] : events.get_child("events")) {
                if (event.get<std::string>("path.type", "") != table ||
                    event.get<std::string>("path.id", "") != id)
                    continue;
                if (const auto value =
                        event.get_optional<std::string>(ptree::path_type("obj." + key, '.')))
                    return *value;
            }
        }
    }
};

// The nine fields of each record of a sync's `diff_result`.
inline std::vector<std::vector<std::string>> diff_records(const std::string &diff_result) {
    std::vector<std::vector<std::string>> records;
    if (diff_result.empty())
        return records;
    const ptree tree = parse_json("{\"r\":" + diff_result + "}");
    for (const auto &[unused, record] : tree.get_child("r")) {
        std::vector<std::string> fields;
        for (const auto &[unused_too, field] : record)
            fields.push_back(field.data());
        records.push_back(fields);
    }
    return records;
}

} // namespace tovo_test
