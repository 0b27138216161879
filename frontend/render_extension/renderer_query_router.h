#pragma once
// The render side of the page-query router: gives each frame's script context
// window.cefQuery and window.cefQueryCancel, sends each query to the front end
// as a WebKit user message and delivers the answer to the page's onSuccess or
// onFailure.
//
//   var id = window.cefQuery({request: "project_clean",
//                             onSuccess: function (text) {},
//                             onFailure: function (code, message) {}});
//   window.cefQueryCancel(id);   // the callbacks of that query never run
//
// Ids increase within the web process. A query whose frame has gone, or whose
// frame has loaded a new document since, is forgotten: its answer reaches no
// one.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>

class client_app;
struct query_context_binding;

class renderer_query_router {
public:
    explicit renderer_query_router(client_app &app);
    ~renderer_query_router();
    renderer_query_router(const renderer_query_router &) = delete;
    renderer_query_router &operator=(const renderer_query_router &) = delete;

    void on_context_created(WebKitWebPage *page, WebKitFrame *frame, WebKitScriptWorld *world);
    // True when the message was an answer of this router.
    bool on_process_message_received(WebKitWebPage *page, WebKitUserMessage *message);

private:
    struct pending_query {
        guint64 frame_id = 0;
        GWeakRef frame;
        JSCValue *on_success = nullptr;
        JSCValue *on_failure = nullptr;
    };
    friend struct router_access;

public:
    struct liveness;

private:
    JSCValue *start_query(query_context_binding &binding, JSCValue *argument);
    void answer(guint64 id, bool success, int code, const char *text);
    void forget(guint64 id);
    void forget_frame(guint64 frame_id);

    client_app &app_;
    // Each query's reply callback finds the router through this guard, which
    // the router clears when it goes, so a late reply touches nothing freed.
    liveness *alive_;
    guint64 next_id_ = 1;
    std::map<guint64, pending_query> pending_;
};
