#include "backend/web/list_filters.h"

#include <civetweb.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "backend/model/model_compare.h"
#include "backend/web/http_reply.h"
#include "backend/web/route_request.h"
#include "backend/web/row_json.h"

namespace orv {
namespace {

std::vector<std::string> tags_list(const model &row) {
    auto tags = split_at_runs(row.get_string("tags"), ", ");
    if (const std::string *name = row.find("name"))
        tags.push_back(*name);
    return tags;
}

// The web server's URL decoding with form decoding off: "+" stays "+".
std::string url_decode(const std::string &text) {
    std::string decoded(text.size() + 1, '\0');
    const int length = mg_url_decode(text.data(), static_cast<int>(text.size()), decoded.data(),
                                     static_cast<int>(decoded.size()), 0);
    decoded.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return decoded;
}

// Buffers for whole-table replies, kept between requests. Such a reply is
// megabytes, and memory that fresh costs a page fault per 4 KiB page, more
// than writing the JSON into it (GET /channels of 1000 frames ran at about a
// third of the rate with fresh buffers). As many are kept as requests build
// replies at once, up to a bound on the memory held.
class reply_buffers {
public:
    std::string take() {
        std::lock_guard lock(mutex_);
        if (kept_.empty())
            return {};
        std::string buffer = std::move(kept_.back());
        kept_.pop_back();
        kept_bytes_ -= buffer.capacity();
        return buffer;
    }
    void give_back(std::string buffer) {
        constexpr std::size_t max_kept = 16;
        constexpr std::size_t max_kept_bytes = 64u << 20;
        std::lock_guard lock(mutex_);
        if (kept_.size() < max_kept && kept_bytes_ + buffer.capacity() <= max_kept_bytes) {
            kept_bytes_ += buffer.capacity();
            kept_.push_back(std::move(buffer));
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::string> kept_;
    std::size_t kept_bytes_ = 0;
};

reply_buffers table_reply_buffers;

bool passes_tags_filter(const model &row, const query_entry_list &entries) {
    return entries.empty() ||
           (row.has("tags") && query_values_match(entries, "tags", tags_list(row)));
}

} // namespace

std::vector<model> filter_by_tags(const std::vector<model> &rows, std::string_view query) {
    const auto entries = parse_query_values(std::string(query));
    std::vector<model> kept;
    for (const auto &row : rows)
        if (passes_tags_filter(row, entries))
            kept.push_back(row);
    return kept;
}

std::vector<model> filter_by_attributes(std::vector<model> rows, const query_pair_map &pairs) {
    for (const auto &[key, value] : pairs) {
        auto wanted = split_at_runs(value, ",");
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::vector<model> narrowed;
        for (const auto &piece : wanted) {
            const std::string decoded = url_decode(piece);
            auto matching = filter_models(rows, key, decoded);
            std::move(matching.begin(), matching.end(), std::back_inserter(narrowed));
        }
        rows = std::move(narrowed);
    }
    return rows;
}

int send_models_json(const route_request &request, const std::vector<model> &rows) {
    return send_models_list(request, filter_by_tags(rows, request.query.value_or("")));
}

int send_table_json(const route_request &request, const generic_model &table, bool tags_filter) {
    const auto entries =
        tags_filter ? parse_query_values(request.query.value_or("")) : query_entry_list{};
    // The whole table is megabytes: built where the reply is sent from.
    std::string reply = table_reply_buffers.take();
    reply.assign(reply_head_room, ' ');
    reply += '[';
    table.for_each([&](const model &row) {
        if (!passes_tags_filter(row, entries))
            return true;
        if (reply.size() > reply_head_room + 1)
            reply += ',';
        append_row_json(reply, row, secret_attribute);
        return true;
    });
    reply += ']';
    const int handled = send_json_ok_in_place(request.connection, reply);
    table_reply_buffers.give_back(std::move(reply));
    return handled;
}

int send_models_list(const route_request &request, const std::vector<model> &rows) {
    return send_json_ok(request.connection, rows_json(rows, secret_attribute));
}

} // namespace orv
