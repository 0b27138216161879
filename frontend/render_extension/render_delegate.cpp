/*
 * Builds the render-side delegate and carries console text to the view. When WebKit is initialized
 * the delegate makes the page-query router; each new script context goes first to the router and
 * then gets the console wrapper; incoming user messages go to the router. The engine's own console
 * messages and the page's wrapped console calls both end in send_console_text, which sends one
 * user message to the view per call.
 */
#include "frontend/render_extension/render_delegate.h"

#include "frontend/page_query_messages.h"
#include "frontend/render_extension/renderer_query_router.h"

#include <memory>

namespace client_renderer {
namespace {

void send_console_text(WebKitWebPage *page, const char *text) {
    // A null text is sent as an empty string, since the variant's string type does not accept
    // null.
    WebKitUserMessage *message = webkit_user_message_new(
        console_message_name, g_variant_new(console_message_format, text ? text : ""));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

// The engine reports only its own messages (failed loads and the like); what
// a page writes with console.log and its siblings is passed on by a wrapper
// around those functions, which calls this (not reachable from the page).
void console_function(const char *text, gpointer data) {
    // The page is held only weakly, so a page already gone yields null and the text is dropped;
    // otherwise g_weak_ref_get adds a reference, released below.
    auto *page = static_cast<WebKitWebPage *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
    if (page == nullptr)
        return;
    send_console_text(page, text);
    g_object_unref(page);
}

// Destroy notifier for the send function's data: it runs when the engine frees that function and
// releases the weak reference made in forward_console.
void free_page_reference(gpointer data) {
    g_weak_ref_clear(static_cast<GWeakRef *>(data));
    delete static_cast<GWeakRef *>(data);
}

// An object is logged as its JSON (String() would give "[object Object]"),
// an error with its message; what JSON cannot show (a cycle, a function)
// falls back to String().
constexpr const char *console_wrapper =
    "(function (send) {"
    "  var stringify = JSON.stringify;"
    "  function text(value) {"
    "    if (typeof value === 'string') return value;"
    "    if (value instanceof Error) return String(value);"
    "    if (value !== null && typeof value === 'object') {"
    "      try { var json = stringify(value); if (typeof json === 'string') return json; }"
    "      catch (e) {}"
    "    }"
    "    return String(value);"
    "  }"
    "  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {"
    "    var original = console[level];"
    "    console[level] = function () {"
    "      try { send(Array.prototype.map.call(arguments, text).join(' ')); } catch (e) {}"
    "      return original.apply(console, arguments);"
    "    };"
    "  });"
    "})";

// Evaluating the wrapper gives a function that takes send; calling it replaces the five console
// methods of this context with versions that first send the joined text and then call the
// original. Each call makes its own weak page reference, owned by send.
void forward_console(WebKitWebPage *page, WebKitFrame *frame, WebKitScriptWorld *world) {
    JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (context == nullptr)
        return;
    auto *page_reference = new GWeakRef;
    g_weak_ref_init(page_reference, page);
    // One string parameter: the wrapper joins the arguments with spaces, so console.log('a', {b:
    // 1}) sends a {"b":1}.
    JSCValue *send =
        jsc_value_new_function(context, nullptr, G_CALLBACK(console_function), page_reference,
                               free_page_reference, G_TYPE_NONE, 1, G_TYPE_STRING);
    JSCValue *wrap = jsc_context_evaluate(context, console_wrapper, -1);
    if (wrap != nullptr && jsc_value_is_function(wrap)) {
        JSCValue *done = jsc_value_function_call(wrap, JSC_TYPE_VALUE, send, G_TYPE_NONE);
        if (done != nullptr)
            g_object_unref(done);
    }
    if (wrap != nullptr)
        g_object_unref(wrap);
    // The wrapped console methods close over send, so releasing these local references does not
    // end the forwarding.
    g_object_unref(send);
    g_object_unref(context);
}

class client_render_delegate : public client_app::render_delegate {
public:
    // The router exists only from here on; until then the other callbacks find router_ null, skip
    // it, and messages are answered false.
    void on_webkit_initialized(client_app &app) override {
        router_ = std::make_unique<renderer_query_router>(app);
    }

    void on_context_created(client_app &, WebKitWebPage *page, WebKitFrame *frame,
                            WebKitScriptWorld *world) override {
        if (router_)
            router_->on_context_created(page, frame, world);
        // Console forwarding is installed even when there is no router.
        forward_console(page, frame, world);
    }

    bool on_process_message_received(client_app &, WebKitWebPage *page,
                                     WebKitUserMessage *message) override {
        return router_ && router_->on_process_message_received(page, message);
    }

    void on_console_message(client_app &, WebKitWebPage *page,
                            WebKitConsoleMessage *message) override {
        // Only the engine's own messages arrive here; the page's console calls come through
        // console_function.
        send_console_text(page, webkit_console_message_get_text(message));
    }

private:
    std::unique_ptr<renderer_query_router> router_;
};

} // namespace

// Each call appends one more delegate; the application calls it once, when the render side starts.
void add_render_delegates(client_app::render_delegate_set &delegates) {
    delegates.push_back(std::make_shared<client_render_delegate>());
}

} // namespace client_renderer
