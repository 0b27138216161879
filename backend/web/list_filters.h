#pragma once
// The two filters of list replies. The tags filter of the fixed table routes
// matches words of a row's `tags` (and its `name`) ignoring case; the
// attribute filter of the by-name route matches attribute values exactly.
#include <string_view>
#include <vector>

#include "backend/model/generic_model.h"
#include "backend/model/model.h"
#include "backend/web/query_parsers.h"

namespace orv {

struct route_request;

// The rows whose tags list holds every value of the query's "tags" entry. A
// query without entries keeps every row; one with entries but no "tags" keeps
// none; rows without `tags` never pass.
std::vector<model> filter_by_tags(const std::vector<model> &rows, std::string_view query);

// For each key in ascending order, the rows whose attribute equals one of the
// key's comma-separated values (URL-decoded, sorted, without duplicates);
// each key narrows the list further.
std::vector<model> filter_by_attributes(std::vector<model> rows, const query_pair_map &pairs);

// 200 with the tags-filtered rows as a JSON list.
int send_models_json(const route_request &request, const std::vector<model> &rows);
// The same for a whole table (tags-filtered only when asked), written from
// the stored rows under the table's shared lock instead of from copies.
int send_table_json(const route_request &request, const generic_model &table, bool tags_filter);
// 200 with the rows as a JSON list; passwords never leave the backend.
int send_models_list(const route_request &request, const std::vector<model> &rows);

} // namespace orv
