#pragma once
// The embedded web server: civetweb listening on 127.0.0.1:8080 with the web
// folder as document root. Its begin-request callback runs the route table;
// what the routes leave is a websocket upgrade or a static file.
#include <memory>
#include <string>

#include "backend/service/service_hooks.h"

struct mg_context;

namespace orv {

struct web_api;

class civetweb_server : public web_server {
public:
    // Null when civetweb could not start (the port is taken, the folder is
    // missing); the reason is in the log.
    static std::unique_ptr<civetweb_server> start(web_api &web, const std::string &web_folder,
                                                  const std::string &listening_ports);
    ~civetweb_server() override;

    // Lets the websocket handlers send what their closed queues still hold
    // (bounded), then waits for every worker.
    void stop() override;
    std::string version() const override;

private:
    civetweb_server(mg_context *context, web_api &web) : context_(context), web_(web) {}
    mg_context *context_;
    web_api &web_;
};

// civetweb's workers, and the accepted connections that wait for one (its
// own default, named here because the descriptors are counted on it).
inline constexpr int web_worker_threads = 128;
inline constexpr int web_connection_queue = 20;
// The descriptors the web server may hold at once: each worker its
// connection and a file it serves, the connections queued for a worker, and
// its listening socket. Device sockets leave these free (descriptor_budget).
inline constexpr int web_server_descriptors = 2 * web_worker_threads + web_connection_queue + 1;

// Where the front end reaches the backend; nothing else may.
inline constexpr const char *web_listening_ports = "127.0.0.1:8080";

} // namespace orv
