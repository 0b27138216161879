#pragma once
// The table routes: listing, reading, changing, creating and deleting rows of
// the project tables over HTTP, and posting requests for long-running work.
#include <string_view>
#include <vector>

namespace orv {

class generic_model;
class model;
struct route_request;

// The fixed table routes (/channels, /frames, /requests, /impedances,
// /settings) once the table and the id (0 = none) are known. Always answers.
int table_route_rules(const route_request &request, generic_model &table, int id);

// /frames/N/channels: the frame's channels (GET), else the table rules on
// `channels` with no id. 404 "Channel not found" when frame N does not exist.
int channels_of_frame_route(const route_request &request, int frame_id);

// True when the path goes on past `collection` ("/frames/0", "/frames/-1",
// "/frames/" where a decoded NUL ended it) without a row id, and the method
// would act on that row (anything but GET and POST, which read or add to the
// whole table): no such row can exist, so it is answered 404 as a missing
// row is, not 500 as a change of the whole table.
bool names_a_row_that_cannot_exist(const route_request &request, std::string_view collection,
                                   int id);

// Any other table by name: /<table>, /<table>/N, with the attribute filter of
// the query. 0 when the path names no table.
int by_name_table_route(const route_request &request);

// Reads, changes, creates or deletes one row (id 0: none); answers 1.
int handle_object_request(const route_request &request, int id, generic_model &table);

// Makes a request from the body and schedules it.
int post_request_handler(const route_request &request);

// 200 with a request row the route has made or changed, less its values over
// 4 MiB (an import's project, which the page sent itself): a reply of
// megabytes would hold the large-body gate for as long as the client left it
// unread. Empties those values of `row`.
int send_request_row(const route_request &request, model &row);

// Turns the diff of a device-bound frame or channel into a put_diffs request.
void put_diff_request(model &diff, const model &changed);

} // namespace orv
