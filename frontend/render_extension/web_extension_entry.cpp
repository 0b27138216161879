// The entry WebKit calls when it loads this library into a web process: the
// render side of the front end's application object starts here.
#include "frontend/render_extension/client_app.h"
#include "frontend/render_extension/render_delegate.h"

#include <webkit2/webkit-web-extension.h>

namespace {

// One application object per web process, alive as long as the process.
client_app &application() {
    static client_app *app = new client_app(client_renderer::add_render_delegates);
    return *app;
}

void page_destroyed(gpointer, GObject *page) {
    application().on_browser_destroyed(reinterpret_cast<WebKitWebPage *>(page));
}

gboolean message_received(WebKitWebPage *page, WebKitUserMessage *message, gpointer) {
    return application().on_process_message_received(page, message);
}

void console_message_sent(WebKitWebPage *page, WebKitConsoleMessage *message, gpointer) {
    application().on_console_message(page, message);
}

void page_created(WebKitWebExtension *, WebKitWebPage *page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(message_received), nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_signal_connect(page, "console-message-sent", G_CALLBACK(console_message_sent), nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_weak_ref(G_OBJECT(page), page_destroyed, nullptr);
    application().on_browser_created(page);
}

void window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                           gpointer) {
    application().on_context_created(page, frame, world);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
    client_app &app = application();
    app.on_render_thread_created(extension);
    app.on_webkit_initialized();
    g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(window_object_cleared), nullptr);
}
