#include "backend/web/table_routes.h"

#include <cassert>
#include <optional>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "backend/model/model_compare.h"
#include "backend/model/model_json.h"
#include "backend/service/api.h"
#include "backend/service/frame_channels.h"
#include "backend/service/request_dispatcher.h"
#include "backend/web/http_reply.h"
#include "backend/web/list_filters.h"
#include "backend/web/path_patterns.h"
#include "backend/web/route_request.h"
#include "common/strings.h"

namespace orv {
namespace {

// Values the merge rules convert: a row that stored a text here could never
// be merged again, not even by the next load of the configuration.
void check_rule_values(const model &row) {
    model probe;
    probe.merge(row); // throws boost::bad_lexical_cast, answered 400
}

int put_object(const route_request &request, const model &stored, generic_model &table, int id) {
    model update = request.body_row();
    if (!update.has("id"))
        return send_bad_request(request.connection, "Must provide id of object for put");
    // The table write goes to the body's row and the device write would come
    // from the path's row: with two ids project and amplifier would disagree.
    if (id != 0 && update.id != id)
        return send_bad_request(request.connection, "id of object does not match the path");
    // Only request handlers may ask for a row to be run again; from a page it
    // would put a table row on the request queue.
    if (table.name() != "requests")
        update.erase("requeue");
    else if (!update.equals("requeue", "true"))
        drop_oversized_values(update); // no handler will read it

    model merged = stored;
    merged.merge(update); // a value the rules cannot convert fails here, before any change
    rebound_frames rebound;
    if (table.name() == "frames")
        rebound.note(id, &stored, &merged);
    // Counted before the row changes: a request for the frame between the
    // change and its new device waits for that device instead of failing, and
    // is never handed the old binding's.
    std::optional<binding_change> change;
    if (!rebound.empty())
        change.emplace(request.service.devices);
    request.service.apply_transaction(table_update(table, update), false);
    request.service.remake_devices(rebound);

    if ((table.name() == "channels" || table.name() == "frames") && is_associated(merged)) {
        model diff;
        diff_models(stored, merged, diff);
        put_diff_request(diff, merged);
        request.service.schedule_request(diff);
    }
    if (table.name() == "requests")
        return send_request_row(request, merged);
    return send_model_json(request.connection, merged);
}

int post_object(const route_request &request, generic_model &table) {
    model row = table.name() == "requests" ? request.new_request_row() : request.body_row();
    if (table.name() == "requests")
        drop_oversized_values(row); // a row added beside the queued ones: no handler reads it
    check_rule_values(row);
    api &service = request.service;
    // A frame added bound gets its device at once; a request for it meanwhile
    // waits for that device.
    std::optional<binding_change> change;
    if (table.name() == "frames" && is_associated(row))
        change.emplace(service.devices);
    if (table.name() != "frames" || !row.get_string_or("channels", "").empty()) {
        table.insert(row);
    } else {
        // The frame's id is taken first so that its channels can name it.
        const int frame_id = table.take_next_id();
        row.id = frame_id;
        row.set("id", std::to_string(static_cast<unsigned>(frame_id)));
        const std::vector<std::string> names =
            split_names(row.get_string_or("channel_names", "1 2 3 4"), " \t");
        row.set("channels",
                generate_channels(frame_id, row.get_string_or("name", "unnamed"),
                                  row.get_string_or("device_id", ""), service, names, false));
        table.insert(row);
    }
    service.mark_project_dirty(table);
    if (change) {
        rebound_frames rebound;
        rebound.note(row.id, nullptr, &row);
        service.remake_devices(rebound);
    }
    return send_model_json(request.connection, row);
}

int delete_object(const route_request &request, const model &stored, generic_model &table, int id) {
    api &service = request.service;
    const std::string &id_text = stored.get_string("id");
    rebound_frames rebound;
    if (table.name() == "frames")
        rebound.note(id, &stored, nullptr);
    std::optional<binding_change> change;
    if (!rebound.empty())
        change.emplace(service.devices);
    if (table.name() == "frames")
        service.get_generic_model("channels").erase_where("frame_id", id_text);
    else if (table.name() == "assigned_frames")
        service.get_generic_model("assigned_circuits").erase_where("assigned_frame_id", id_text);
    table.erase(id);
    service.mark_project_dirty(table);
    // The deleted frame's device lets go of its amplifier (a Tesira
    // connection stayed open for good), or goes to a frame that shared its key.
    service.remake_devices(rebound);
    return send_model_json(request.connection, stored);
}

} // namespace

bool names_a_row_that_cannot_exist(const route_request &request, std::string_view collection,
                                   int id) {
    if (id != 0 || request.method_is("GET") || request.method_is("POST"))
        return false;
    return request.path.find(std::string(collection) + "/") != std::string::npos;
}

int table_route_rules(const route_request &request, generic_model &table, int id) {
    if (id != 0)
        return handle_object_request(request, id, table);
    if (request.method_is("POST")) {
        if (path_has_prefix(request.path, "/requests"))
            return post_request_handler(request);
        return handle_object_request(request, 0, table);
    }
    if (request.method_is("GET"))
        return send_table_json(request, table, true);
    return send_server_error(request.connection, "unhandled http request");
}

int channels_of_frame_route(const route_request &request, int frame_id) {
    api &service = request.service;
    model frame;
    try {
        frame = service.get_generic_model("frames").get(frame_id);
    } catch (const model_not_found &) {
        return send_not_found(request.connection, "Channel not found");
    }
    // A frame without channels lists none (a trailing blank would otherwise
    // be an empty, unconvertible id).
    std::vector<std::int32_t> ids;
    const std::string listed = boost::algorithm::trim_copy_if(frame.get_string_or("channels", ""),
                                                              boost::algorithm::is_any_of(" \t"));
    if (!listed.empty())
        split_int(listed, ids, " \t");
    generic_model &channels = service.get_generic_model("channels");
    const auto rows = channels.get(std::vector<int>(ids.begin(), ids.end()));
    if (request.method_is("GET"))
        return send_models_json(request, rows);
    return table_route_rules(request, channels, 0);
}

int by_name_table_route(const route_request &request) {
    const auto name = table_name_of_path(request.path);
    if (!name)
        return 0;
    generic_model *table = nullptr;
    try {
        table = &request.service.get_generic_model(*name);
    } catch (const generic_model_not_found &) {
        return 0;
    }
    int id = 0;
    if (!regex_capture_int(request.path, "/" + table->name() + "/(\\d+)", id) &&
        !path_has_prefix(request.path, "/" + table->name()))
        return 0;

    if (request.query && request.method_is("GET")) {
        const auto pairs = parse_query_string(*request.query);
        if (!pairs.empty())
            return send_models_list(request, filter_by_attributes(table->get_all(), pairs));
    }
    if (names_a_row_that_cannot_exist(request, "/" + table->name(), id))
        return send_not_found(request.connection, "");
    if (id != 0)
        return handle_object_request(request, id, *table);
    if (request.method_is("POST"))
        return handle_object_request(request, 0, *table);
    if (request.method_is("GET"))
        return send_table_json(request, *table, false);
    return send_server_error(request.connection, "unhandled rest request");
}

int handle_object_request(const route_request &request, int id, generic_model &table) {
    model stored(0);
    if (id != 0) {
        try {
            stored = table.get(id);
        } catch (const model_not_found &) {
            return send_not_found(request.connection, "");
        }
    }
    if (request.method_is("PUT"))
        return put_object(request, stored, table, id);
    if (request.method_is("POST"))
        return post_object(request, table);
    if (request.method_is("DELETE"))
        return delete_object(request, stored, table, id);
    return send_model_json(request.connection, stored);
}

int post_request_handler(const route_request &request) {
    model row = request.new_request_row();
    log_model(row);
    if (!row.has("method"))
        return send_bad_request(request.connection, "missing attribute \"method\"");
    request.service.schedule_request(row);
    return send_request_row(request, row);
}

int send_request_row(const route_request &request, model &row) {
    drop_oversized_values(row);
    return send_model_json(request.connection, row);
}

void put_diff_request(model &diff, const model &changed) {
    assert(is_associated(changed) && "orv::is_associated(model)");
    if (const std::string *frame_id = changed.find("frame_id")) {
        diff.set("frame_id", *frame_id);
        diff.set("channel_id", changed.get_string("id"));
    } else {
        diff.set("frame_id", changed.get_string("id"));
    }
    diff.set("device_id", changed.get_string("device_id"));
    diff.set("method", "put_diffs");
}

} // namespace orv
