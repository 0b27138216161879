#include "frontend/render_extension/render_delegate.h"

#include "frontend/page_query_messages.h"
#include "frontend/render_extension/renderer_query_router.h"

#include <memory>

namespace client_renderer {
namespace {

class client_render_delegate : public client_app::render_delegate {
public:
    void on_webkit_initialized(client_app &app) override {
        router_ = std::make_unique<renderer_query_router>(app);
    }

    void on_context_created(client_app &, WebKitWebPage *page, WebKitFrame *frame,
                            WebKitScriptWorld *world) override {
        if (router_)
            router_->on_context_created(page, frame, world);
    }

    bool on_process_message_received(client_app &, WebKitWebPage *page,
                                     WebKitUserMessage *message) override {
        return router_ && router_->on_process_message_received(page, message);
    }

    void on_console_message(client_app &, WebKitWebPage *page,
                            WebKitConsoleMessage *message) override {
        const char *text = webkit_console_message_get_text(message);
        WebKitUserMessage *forwarded = webkit_user_message_new(
            console_message_name, g_variant_new(console_message_format, text ? text : ""));
        webkit_web_page_send_message_to_view(page, forwarded, nullptr, nullptr, nullptr);
    }

private:
    std::unique_ptr<renderer_query_router> router_;
};

} // namespace

void add_render_delegates(client_app::render_delegate_set &delegates) {
    delegates.push_back(std::make_shared<client_render_delegate>());
}

} // namespace client_renderer
