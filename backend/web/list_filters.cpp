#include "backend/web/list_filters.h"

#include <civetweb.h>

#include <algorithm>
#include <iterator>

#include "backend/model/model_compare.h"
#include "backend/model/model_json.h"
#include "backend/web/http_reply.h"
#include "backend/web/route_request.h"

namespace orv {
namespace {

std::vector<std::string> tags_list(const model& row) {
    auto tags = split_at_runs(row.get_string("tags"), ", ");
    if (const std::string* name = row.find("name")) tags.push_back(*name);
    return tags;
}

// The web server's URL decoding with form decoding off: "+" stays "+".
std::string url_decode(const std::string& text) {
    std::string decoded(text.size() + 1, '\0');
    const int length = mg_url_decode(text.data(), static_cast<int>(text.size()), decoded.data(),
                                     static_cast<int>(decoded.size()), 0);
    decoded.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return decoded;
}

} // namespace

std::vector<model> filter_by_tags(const std::vector<model>& rows, std::string_view query) {
    const auto entries = parse_query_values(std::string(query));
    if (entries.empty()) return rows;
    std::vector<model> kept;
    for (const auto& row : rows)
        if (row.has("tags") && query_values_match(entries, "tags", tags_list(row))) kept.push_back(row);
    return kept;
}

std::vector<model> filter_by_attributes(std::vector<model> rows, const query_pair_map& pairs) {
    for (const auto& [key, value] : pairs) {
        auto wanted = split_at_runs(value, ",");
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::vector<model> narrowed;
        for (const auto& piece : wanted) {
            const std::string decoded = url_decode(piece);
            auto matching = filter_models(rows, key, decoded);
            std::move(matching.begin(), matching.end(), std::back_inserter(narrowed));
        }
        rows = std::move(narrowed);
    }
    return rows;
}

int send_models_json(const route_request& request, const std::vector<model>& rows) {
    return send_models_list(request, filter_by_tags(rows, request.query.value_or("")));
}

int send_models_list(const route_request& request, const std::vector<model>& rows) {
    const auto holds_secret = [](const model& row) { return row.has(secret_attribute); };
    if (std::none_of(rows.begin(), rows.end(), holds_secret))
        return send_json_ok(request.connection, models_as_json(rows));
    std::vector<model> shown = rows;
    for (auto& row : shown) row.erase(secret_attribute);
    return send_json_ok(request.connection, models_as_json(shown));
}

} // namespace orv
