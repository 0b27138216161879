#include "backend/web/rest_routes.h"

#include <civetweb.h>

#include <exception>
#include <sstream>
#include <thread>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "backend/model/model_errors.h"
#include "backend/model/model_json.h"
#include "backend/model/xml_files.h"
#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "backend/service/settings.h"
#include "backend/web/http_client.h"
#include "backend/web/http_reply.h"
#include "backend/web/path_patterns.h"
#include "backend/web/route_request.h"
#include "backend/web/table_routes.h"
#include "backend/web/web_api.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/strings.h"
#include "common/thread_shortage.h"

namespace orv {

void route_request::log() const {
    std::string target = path;
    if (query)
        target += "?" + *query;
    log_message(log_excerpt(info->request_method ? info->request_method : "") + ": " +
                logged_target(target));
}

model route_request::body_row() const {
    return model_from_json(read_request_body(connection, body_limit, large_body, body));
}

model route_request::new_request_row() const {
    model row = body_row();
    row.erase("id");
    row.id = 0;
    return row;
}

namespace {

using boost::property_tree::ptree;

// The examples are read on threads of their own (see example()).
thread_shortage example_readers("Example reader",
                                "the examples are answered 503 until one can be started");

// /api/project_status
int project_status(const route_request &request) {
    request.log();
    return send_json_ok(request.connection,
                        std::string("{\"project_dirty\": \"") +
                            (request.service.is_project_dirty() ? "true" : "false") + "\"}");
}

// /api/job/register/: the page registers a job first and follows its status.
int job_register(const route_request &request) {
    request.log();
    if (!request.method_is("POST"))
        return send_bad_request(request.connection, "only POST allowed");
    model row = request.new_request_row();
    // The registered row holds the job's id until /api/job/start/ replaces it
    // with the job itself; no handler ever reads it.
    drop_oversized_values(row);
    request.service.get_generic_model("requests").insert(row);
    request.web.subscriptions.subscribe("requests", row.id, "status");
    return send_model_json(request.connection, row);
}

// /api/job/start/: the registered row is replaced by the body and queued.
int job_start(const route_request &request) {
    request.log();
    if (!request.method_is("POST"))
        return send_bad_request(request.connection, "only POST allowed");
    model row = request.body_row();
    // The id must be one the backend gave at registration: the job keeps it,
    // and an id of the caller's choosing could push the numbering of
    // `requests` past its end.
    generic_model &requests = request.service.get_generic_model("requests");
    if (!row.has("id") || !requests.contains(row.id))
        return send_bad_request(request.connection,
                                "no id on req! post first to /api/job/register");
    // Checked before the registered row changes, so a refused job loses nothing.
    if (!row.has("method"))
        return send_bad_request(request.connection, "missing attribute \"method\"");
    // Once only: two requests running under one id would write each other's
    // row, and the page could not tell their ends apart.
    if (!request.service.start_registered_request(row))
        return send_bad_request(request.connection, "job already started");
    return send_request_row(request, row);
}

// /api/export/tesira/
int export_tesira(const route_request &request) {
    request.log();
    ptree tree;
    ptree &system = tree.add_child("System", ptree());
    if (request.web.devices.generate_tesira_xml)
        request.web.devices.generate_tesira_xml(request.service, system);
    return send_xml_ok(request.connection, xml_text(tree));
}

// /api/login_devices
int login_devices(const route_request &request) {
    request.log();
    if (!request.method_is("GET"))
        return send_bad_request(request.connection, "only GET allowed");
    std::vector<std::string> servers;
    if (request.web.devices.list_login_servers)
        servers = request.web.devices.list_login_servers(request.service);
    ptree tree;
    for (const auto &name : servers) {
        log_message("Found login server: " + log_excerpt(name));
        tree.push_back({"server", ptree(name)});
    }
    return send_json_ok(request.connection, ptree_to_json_text(tree));
}

// /api/mirel_discovery_settings
int discovery_settings(const route_request &request) {
    const bool post = request.method_is("POST");
    if (!post && !request.method_is("GET"))
        return send_bad_request(request.connection, "invalid method");
    api &service = request.service;
    if (post) {
        const model row = request.body_row();
        model settings = get_settings(service);
        settings.set("selected_interface", row.get_string("selected_ip"));
        set_setting(service, std::move(settings));
    }
    if (request.web.devices.update_mirel_device_interfaces)
        request.web.devices.update_mirel_device_interfaces(service);
    ptree answer;
    try {
        answer = make_discovery_settings(service);
    } catch (const std::exception &) {
        return send_server_error(request.connection, "ip and network names do not match");
    }
    return send_json_ok(request.connection, ptree_to_json_text(answer));
}

// /api/subscribe/ and /api/unsubscribe/
int subscription_change(const route_request &request, bool subscribe) {
    request.log();
    const model row = request.body_row();
    if (!row.has("id"))
        return send_bad_request(request.connection, "missing attribute \"id\"");
    if (!row.has("type"))
        return send_bad_request(request.connection, "missing attribute \"type\"");
    const auto id = static_cast<std::int32_t>(row.get<unsigned>("id"));
    const std::string &type = row.get_string("type");
    const std::string attribute = row.get_string_or("attr", "");
    auto &registry = request.web.subscriptions;
    if (attribute.empty())
        subscribe ? registry.subscribe(type, id) : registry.unsubscribe(type, id);
    else
        subscribe ? registry.subscribe(type, id, attribute)
                  : registry.unsubscribe(type, id, attribute);
    return send_json_ok(request.connection, "{}");
}

// /api/examples/N: the example is rewritten by the XML writer, not sent as stored.
int example(const route_request &request, int number) {
    request.log();
    const std::string path =
        request.service.examples_path() + "/example" + std::to_string(number) + ".xml";
    if (!file_exists(path))
        return send_not_found(request.connection, "");
    // civetweb's workers run on 100 KB stacks, and Boost's XML reader keeps a
    // 64 KB pool on the stack: the file is read on a thread of full size.
    // Read as the configuration is, white space trimmed, so that the file's
    // indentation does not come back as text.
    std::string text;
    std::exception_ptr failure;
    std::thread reader = example_readers.start([&] {
        try {
            text = xml_text(read_xml_file(path));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Without that thread (a task limit) the read cannot be made safely here.
    if (!reader.joinable())
        return send_unavailable(request.connection, "no thread to read the example on; try again");
    reader.join();
    if (failure)
        std::rethrow_exception(failure);
    return send_xml_ok(request.connection, text);
}

// /api/version/
int version(const route_request &request) {
    return send_json_ok(request.connection,
                        "{\"version_str\": \"" + request.service.version_text() + "\"}");
}

// Until the working copy has loaded, a change would be answered and then
// replaced by the load. Subscriptions change no table.
bool must_wait_for_load(const route_request &request) {
    if (request.service.working_copy_loaded)
        return false;
    if (!request.method_is("POST") && !request.method_is("PUT") && !request.method_is("DELETE"))
        return false;
    return !path_has_prefix(request.path, "/api/subscribe/") &&
           !path_has_prefix(request.path, "/api/unsubscribe/");
}

// A route of a fixed table once the table and the id are known.
int fixed_table_route(const route_request &request, std::string_view collection, const char *table,
                      int id) {
    if (names_a_row_that_cannot_exist(request, collection, id))
        return send_not_found(request.connection, "");
    return table_route_rules(request, request.service.get_generic_model(table), id);
}

int run_routes(route_request &request) {
    const std::string &path = request.path;
    int id = 0;

    if (path_has_prefix(path, "/api/project_status"))
        return project_status(request);
    // A job or a request may carry a configuration import: the whole project.
    if (path_has_prefix(path, "/api/job/register/")) {
        request.body_limit = max_import_body;
        return job_register(request);
    }
    if (path_has_prefix(path, "/api/job/start/")) {
        request.body_limit = max_import_body;
        return job_start(request);
    }
    if (path_has_prefix(path, "/api/export/tesira/"))
        return export_tesira(request);
    if (path_has_prefix(path, "/api/login_devices"))
        return login_devices(request);
    if (path_has_prefix(path, "/api/mirel_discovery_settings"))
        return discovery_settings(request);
    if (path_has_prefix(path, "/api/subscribe/"))
        return subscription_change(request, true);
    if (path_has_prefix(path, "/api/unsubscribe/"))
        return subscription_change(request, false);
    if (regex_capture_int(path, "/api/examples/(\\d+)", id))
        return example(request, id);
    if (path_has_prefix(path, "/api/version/"))
        return version(request);

    if (regex_capture_int(path, "/frames/\\d+/channels/(\\d+)", id)) {
        request.log();
        return fixed_table_route(request, "/channels", "channels", id);
    }
    if (regex_capture_int(path, "/channels/(\\d+)", id) || path_has_prefix(path, "/channels")) {
        request.log();
        return fixed_table_route(request, "/channels", "channels", id);
    }
    if (regex_capture_int(path, "/frames/(\\d+)/channels", id)) {
        request.log();
        return channels_of_frame_route(request, id);
    }
    if (regex_capture_int(path, "/frames/(\\d+)", id) || path_has_prefix(path, "/frames")) {
        request.log();
        return fixed_table_route(request, "/frames", "frames", id);
    }
    if (regex_capture_int(path, "/requests/(\\d+)", id) || path_has_prefix(path, "/requests")) {
        request.body_limit = max_import_body;
        return fixed_table_route(request, "/requests", "requests", id);
    }
    if (regex_capture_int(path, "/impedances/(\\d+)", id) || path_has_prefix(path, "/impedances"))
        return fixed_table_route(request, "/impedances", "impedance_sweeps", id);
    if (regex_capture_int(path, "/settings/(\\d+)", id) || path_has_prefix(path, "/settings"))
        return fixed_table_route(request, "/settings", "settings", id);

    request.log();
    return by_name_table_route(request);
}

// Once for each refused body, through the web API's cap.
void log_body_refusal(web_api &web, const mg_request_info *info, const std::string &why) {
    const std::string announced = info->content_length >= 0
                                      ? std::to_string(info->content_length) + " bytes announced"
                                      : "no length announced";
    web.body_refusals.log("Request body refused (" + why +
                          "): " + log_excerpt(info->request_method ? info->request_method : "") +
                          " " + logged_target(info->request_uri ? info->request_uri : "") + ", " +
                          announced);
}

int answer_request(mg_connection *connection, web_api *web, body_watch *body) {
    const mg_request_info *info = mg_get_request_info(connection);
    try {
        if (const std::string refusal = body_length_refusal(info); !refusal.empty()) {
            // Where such a body ends is in doubt: none of it is read.
            const int answered = send_bad_request(connection, refusal);
            if (body)
                body->stop_reading();
            return answered;
        }
        if (body && is_websocket_upgrade(connection)) {
            // An upgrade has no body. Whatever follows its head is the
            // page's first frames to civetweb, and only civetweb's reader
            // may take them: none of it is read here.
            log_body_refusal(*web, info, "400 websocket upgrade with a body");
            const int answered = send_bad_request(connection, "websocket upgrade with a body");
            body->stop_reading();
            return answered;
        }
        if (const std::string refusal = access_refusal(connection); !refusal.empty())
            return send_forbidden(connection, refusal);
        if (const std::string refusal = target_refusal(info); !refusal.empty()) {
            log_refused_target(info);
            return send_bad_request(connection, refusal);
        }
        if (!web || !web->service)
            return send_server_error(connection, "service not ready");
        route_request request{connection,
                              info,
                              info->local_uri ? info->local_uri : "",
                              info->query_string ? std::optional<std::string>(info->query_string)
                                                 : std::nullopt,
                              *web,
                              *web->service,
                              max_request_body,
                              std::unique_lock(web->large_body_gate, std::defer_lock),
                              body};
        if (must_wait_for_load(request))
            return send_unavailable(connection, "loading");
        return run_routes(request);
    } catch (const bad_request &e) {
        return send_bad_request(connection, e.what());
    } catch (const bad_row &e) {
        return send_bad_request(connection, e.what());
    } catch (const body_too_large &e) {
        log_body_refusal(*web, info, std::string("413 ") + e.what());
        return send_too_large(connection, e.what());
    } catch (const body_busy &e) {
        log_body_refusal(*web, info, std::string("503 ") + e.what());
        return send_unavailable(connection, e.what());
    } catch (const body_too_slow &e) {
        log_body_refusal(*web, info, std::string("408 ") + e.what());
        return send_request_timeout(connection, e.what());
    } catch (const body_cut_short &e) {
        log_body_refusal(*web, info, std::string("400 ") + e.what());
        return send_bad_request(connection, e.what());
    } catch (const duplicate_model_id &e) {
        return send_conflict(connection, e.what());
    } catch (const invalid_model_id &e) {
        return send_bad_request(connection, e.what());
    } catch (const model_not_found &) {
        return send_not_found(connection, "");
    } catch (const boost::bad_lexical_cast &) {
        return send_bad_request(connection, "value does not convert");
    } catch (const std::out_of_range &) {
        return send_bad_request(connection, "missing attribute");
    } catch (const std::exception &e) {
        log_message("web request failed: " + log_excerpt(e.what()));
        return send_server_error(connection, e.what());
    } catch (...) {
        log_message("web request failed");
        return send_server_error(connection, "internal error");
    }
}

} // namespace

int begin_request_handler(mg_connection *connection) {
    auto *web = static_cast<web_api *>(mg_get_user_data(mg_get_context(connection)));
    if (web)
        web->body_pace.head_arrived(connection);
    if (!web || !announces_body(connection))
        return answer_request(connection, web, nullptr);
    // The body keeps its pace from the start, whether a route reads it or
    // not, until what is left of it has been thrown away (else by civetweb,
    // at no pace at all, before it lets the worker go).
    body_watch body(web->body_pace, connection);
    const int handled = answer_request(connection, web, &body);
    try {
        discard_rest_of_body(connection, body);
    } catch (const std::exception &e) {
        log_message("Request body could not be thrown away: " + log_excerpt(e.what()));
    }
    return handled;
}

} // namespace orv
