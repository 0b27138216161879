/*
 * Passes each engine callback from the browser or web process to the matching delegate set,
 * handing every delegate this object as well, so delegates can reach the application and its other
 * sets.
 */
#include "frontend/render_extension/client_app.h"

void client_app::on_context_initialized(WebKitWebContext *context) {
    for (auto &d : browser_delegates_)
        d->on_context_initialized(*this, context);
}

void client_app::on_render_thread_created(WebKitWebExtension *extension) {
    // The render set is filled here, at the first render-side callback, so the factory's delegates
    // see this and every later callback; with no factory the set stays as it was.
    if (add_render_delegates_)
        add_render_delegates_(render_delegates_);
    for (auto &d : render_delegates_)
        d->on_render_thread_created(*this, extension);
}

void client_app::on_webkit_initialized() {
    for (auto &d : render_delegates_)
        d->on_webkit_initialized(*this);
}

void client_app::on_browser_created(WebKitWebPage *page) {
    for (auto &d : render_delegates_)
        d->on_browser_created(*this, page);
}

void client_app::on_browser_destroyed(WebKitWebPage *page) {
    for (auto &d : render_delegates_)
        d->on_browser_destroyed(*this, page);
}

void client_app::on_context_created(WebKitWebPage *page, WebKitFrame *frame,
                                    WebKitScriptWorld *world) {
    for (auto &d : render_delegates_)
        d->on_context_created(*this, page, frame, world);
}

void client_app::on_console_message(WebKitWebPage *page, WebKitConsoleMessage *message) {
    for (auto &d : render_delegates_)
        d->on_console_message(*this, page, message);
}

bool client_app::on_process_message_received(WebKitWebPage *page, WebKitUserMessage *message) {
    // The first delegate to return true ends the loop, so later delegates never see that message;
    // false means no delegate claimed it.
    for (auto &d : render_delegates_)
        if (d->on_process_message_received(*this, page, message))
            return true;
    return false;
}
