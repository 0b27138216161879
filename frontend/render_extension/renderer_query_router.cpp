/*
 * Keeps the render side of each page query. query_function checks its argument, then start_query
 * stores a pending_query under a fresh id and sends the id, the request bytes and the frame URI to
 * the view. The view's reply, or a later reply message, ends in answer, which calls onSuccess or
 * onFailure at most once and forgets the entry. A heap liveness block, counted by the router, each
 * binding and each reply in flight, lets engine callbacks that outlive the router see a null
 * router and do nothing. Entries are also dropped on cancel, on a new document in their frame and
 * when the router is destroyed.
 */
#include "frontend/render_extension/renderer_query_router.h"

#include "frontend/page_queries.h"
#include "frontend/page_query_messages.h"
#include "frontend/render_extension/client_app.h"

#include <string>

// Shared by the router and every reply still on its way; `router` is null once
// the router is gone.
struct renderer_query_router::liveness {
    // Set to null by the router's destructor; every callback checks it before using the router.
    renderer_query_router *router;
    // One for the router plus one per binding and per reply_wait; the block is deleted by the last
    // holder, so it can outlive the router.
    int references;
};

// What a page function knows about the context it was put into. The engine
// owns it through the function and frees it with binding_free.
struct query_context_binding {
    renderer_query_router::liveness *alive;
    GWeakRef page;
    GWeakRef frame;
    // Kept as a number so forget_frame can match queries while the frame itself is held only
    // weakly.
    guint64 frame_id;
};

// Reaches the router's private parts from the engine's C callbacks.
struct router_access {
    static renderer_query_router::liveness *take(renderer_query_router::liveness *l) {
        ++l->references;
        return l;
    }
    static void give_up(renderer_query_router::liveness *l) {
        if (--l->references == 0)
            delete l;
    }
    // Callers check that the router is non-null first; this dereferences it without a check.
    static JSCValue *start(query_context_binding &b, JSCValue *argument) {
        return b.alive->router->start_query(b, argument);
    }
    static void cancel(query_context_binding &b, guint64 id) { b.alive->router->forget(id); }
    // No reply (the send failed) or one no delegate claims fails the query with code -1 and
    // canceled_query_message, so the page's onFailure still runs.
    static void deliver(renderer_query_router::liveness *l, WebKitWebPage *page,
                        WebKitUserMessage *reply, guint64 id) {
        if (l->router == nullptr)
            return;
        if (reply == nullptr || !l->router->app_.on_process_message_received(page, reply))
            l->router->answer(id, false, -1, canceled_query_message);
    }
};

namespace {

// Runs when the engine frees a page function; dropping the binding's liveness share keeps the
// block alive exactly as long as any installed function needs it.
void binding_free(gpointer data) {
    auto *b = static_cast<query_context_binding *>(data);
    g_weak_ref_clear(&b->page);
    g_weak_ref_clear(&b->frame);
    router_access::give_up(b->alive);
    delete b;
}

query_context_binding *new_binding(renderer_query_router::liveness *alive, WebKitWebPage *page,
                                   WebKitFrame *frame) {
    // Each binding takes one liveness reference; the weak references start empty and are set just
    // below.
    auto *b =
        new query_context_binding{router_access::take(alive), {}, {}, webkit_frame_get_id(frame)};
    g_weak_ref_init(&b->page, page);
    g_weak_ref_init(&b->frame, frame);
    return b;
}

// Variadic, so the engine passes every argument in an array; only the first is read. A missing or
// non-object argument, or a router already gone, throws in the calling script and yields
// undefined.
JSCValue *query_function(GPtrArray *arguments, gpointer data) {
    auto *b = static_cast<query_context_binding *>(data);
    JSCValue *argument =
        arguments->len > 0 ? static_cast<JSCValue *>(arguments->pdata[0]) : nullptr;
    if (b->alive->router == nullptr || argument == nullptr || !jsc_value_is_object(argument)) {
        JSCContext *context = jsc_context_get_current();
        if (context != nullptr)
            jsc_context_throw(context, "cefQuery expects one object argument");
        return context != nullptr ? jsc_value_new_undefined(context) : nullptr;
    }
    return router_access::start(*b, argument);
}

// Calls with no argument, a non-number, or a number below 1 are ignored, since ids start at 1.
void cancel_function(GPtrArray *arguments, gpointer data) {
    auto *b = static_cast<query_context_binding *>(data);
    if (b->alive->router == nullptr || arguments->len == 0)
        return;
    auto *argument = static_cast<JSCValue *>(arguments->pdata[0]);
    if (!jsc_value_is_number(argument))
        return;
    const double id = jsc_value_to_double(argument);
    if (id >= 1)
        router_access::cancel(*b, static_cast<guint64>(id));
}

// Data of one send: holds a liveness reference until its reply callback has run.
struct reply_wait {
    renderer_query_router::liveness *alive;
    guint64 id;
};

void reply_arrived(GObject *source, GAsyncResult *result, gpointer data) {
    auto *wait = static_cast<reply_wait *>(data);
    auto *page = WEBKIT_WEB_PAGE(source);
    GError *error = nullptr;
    // On failure this returns null and sets the error; the error is dropped and deliver turns the
    // null reply into a failure answer.
    WebKitUserMessage *reply = webkit_web_page_send_message_to_view_finish(page, result, &error);
    if (error != nullptr)
        g_error_free(error);
    router_access::deliver(wait->alive, page, reply, wait->id);
    if (reply != nullptr)
        g_object_unref(reply);
    // The reference is given up only after delivery, so the router pointer is read while the block
    // is still alive.
    router_access::give_up(wait->alive);
    delete wait;
}

// Keeps the getter's reference only for a function; anything else, such as a string onSuccess, is
// released and treated as absent.
JSCValue *function_property(JSCValue *object, const char *name) {
    JSCValue *value = jsc_value_object_get_property(object, name);
    if (value != nullptr && jsc_value_is_function(value))
        return value;
    if (value != nullptr)
        g_object_unref(value);
    return nullptr;
}

} // namespace

renderer_query_router::renderer_query_router(client_app &app)
    : app_(app), alive_(new liveness{this, 1}) {}

// Each pending entry owns its callbacks and a weak frame reference, released here; the router
// pointer is nulled before giving up, so surviving bindings and replies see the router as gone.
renderer_query_router::~renderer_query_router() {
    for (auto &[id, query] : pending_) {
        (void)id;
        g_weak_ref_clear(&query.frame);
        g_clear_object(&query.on_success);
        g_clear_object(&query.on_failure);
    }
    alive_->router = nullptr;
    router_access::give_up(alive_);
}

void renderer_query_router::on_context_created(WebKitWebPage *page, WebKitFrame *frame,
                                               WebKitScriptWorld *world) {
    // A new document in this frame: queries of the old one are forgotten.
    forget_frame(webkit_frame_get_id(frame));
    // The old queries are already forgotten even when no context is returned.
    JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (context == nullptr)
        return;
    // Each function gets its own binding and liveness reference, because the engine frees each
    // function's data separately through binding_free.
    JSCValue *query = jsc_value_new_function_variadic(
        context, query_function_name, G_CALLBACK(query_function), new_binding(alive_, page, frame),
        binding_free, JSC_TYPE_VALUE);
    JSCValue *cancel = jsc_value_new_function_variadic(
        context, query_cancel_function_name, G_CALLBACK(cancel_function),
        new_binding(alive_, page, frame), binding_free, G_TYPE_NONE);
    // Both become globals of the context, which keeps the functions reachable after the local
    // references are released.
    jsc_context_set_value(context, query_function_name, query);
    jsc_context_set_value(context, query_cancel_function_name, cancel);
    g_object_unref(query);
    g_object_unref(cancel);
    g_object_unref(context);
}

JSCValue *renderer_query_router::start_query(query_context_binding &binding, JSCValue *argument) {
    JSCContext *context = jsc_value_get_context(argument);
    WebKitWebPage *page = static_cast<WebKitWebPage *>(g_weak_ref_get(&binding.page));
    WebKitFrame *frame = static_cast<WebKitFrame *>(g_weak_ref_get(&binding.frame));
    // A page or frame already gone gives undefined and sends nothing, so no id is used up.
    if (page == nullptr || frame == nullptr) {
        if (page != nullptr)
            g_object_unref(page);
        if (frame != nullptr)
            g_object_unref(frame);
        return jsc_value_new_undefined(context);
    }
    JSCValue *request_value = jsc_value_object_get_property(argument, "request");
    // As bytes, NULs included: the C string would end at the first one.
    GBytes *request =
        request_value != nullptr ? jsc_value_to_string_as_bytes(request_value) : nullptr;
    // A missing or unconvertible request is sent as zero bytes rather than failing the query.
    if (request == nullptr)
        request = g_bytes_new(nullptr, 0);
    if (request_value != nullptr)
        g_object_unref(request_value);

    // Ids start at 1 and only grow, so none is reused in this router; the third query gets 3.
    const guint64 id = next_id_++;
    pending_query &query = pending_[id];
    query.frame_id = binding.frame_id;
    g_weak_ref_init(&query.frame, frame);
    // Either callback may be missing; answer then only forgets the query.
    query.on_success = function_property(argument, "onSuccess");
    query.on_failure = function_property(argument, "onFailure");

    const char *frame_uri = webkit_frame_get_uri(frame);
    // The message carries (id, request as a byte string, frame URI); a frame without a URI sends
    // an empty string.
    WebKitUserMessage *message = webkit_user_message_new(
        query_message_name,
        g_variant_new("(t@ays)", id,
                      g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, request, TRUE),
                      frame_uri != nullptr ? frame_uri : ""));
    webkit_web_page_send_message_to_view(page, message, nullptr, reply_arrived,
                                         new reply_wait{router_access::take(alive_), id});
    g_bytes_unref(request);
    g_object_unref(page);
    g_object_unref(frame);
    // The id is returned as a JavaScript number, for the page to pass to the cancel function.
    return jsc_value_new_number(context, static_cast<double>(id));
}

bool renderer_query_router::on_process_message_received(WebKitWebPage *,
                                                        WebKitUserMessage *message) {
    // Only messages with the reply name and exact reply format are claimed; others return false,
    // leaving them to other delegates.
    if (g_strcmp0(webkit_user_message_get_name(message), query_reply_name) != 0)
        return false;
    GVariant *parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(query_reply_format)))
        return false;
    guint64 id = 0;
    gboolean success = FALSE;
    gint32 code = 0;
    const char *text = nullptr;
    // The &s form borrows the string from the message's parameters, which stay valid through
    // answer.
    g_variant_get(parameters, "(tbi&s)", &id, &success, &code, &text);
    // An answer for an unknown id is still claimed; answer simply ignores it.
    answer(id, success, code, text);
    return true;
}

void renderer_query_router::answer(guint64 id, bool success, int code, const char *text) {
    auto it = pending_.find(id);
    if (it == pending_.end())
        return; // cancelled, or its document has gone
    // The frame and callback are referenced before forget, which releases the entry's own
    // references.
    auto *frame = static_cast<WebKitFrame *>(g_weak_ref_get(&it->second.frame));
    JSCValue *callback = success ? it->second.on_success : it->second.on_failure;
    if (callback != nullptr)
        g_object_ref(callback);
    // Forgotten before the page's callback runs: the callback may query again.
    forget(id);
    // A frame that has gone skips the call; success passes the text, failure passes code and text,
    // as in onFailure(-1, canceled_query_message) when no reply came.
    if (frame != nullptr && callback != nullptr) {
        JSCValue *result = success
                               ? jsc_value_function_call(callback, G_TYPE_STRING, text, G_TYPE_NONE)
                               : jsc_value_function_call(callback, G_TYPE_INT, code, G_TYPE_STRING,
                                                         text, G_TYPE_NONE);
        if (result != nullptr)
            g_object_unref(result);
    }
    if (callback != nullptr)
        g_object_unref(callback);
    if (frame != nullptr)
        g_object_unref(frame);
}

// Unknown ids are ignored, so a second cancel, or a cancel after the answer, does nothing.
void renderer_query_router::forget(guint64 id) {
    auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    g_weak_ref_clear(&it->second.frame);
    g_clear_object(&it->second.on_success);
    g_clear_object(&it->second.on_failure);
    pending_.erase(it);
}

void renderer_query_router::forget_frame(guint64 frame_id) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The next iterator is taken first because erasing from a std::map invalidates only the
        // erased element's iterator.
        auto next = std::next(it);
        if (it->second.frame_id == frame_id)
            forget(it->first);
        it = next;
    }
}
