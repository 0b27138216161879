#pragma once
// The application object of the front end's browser side and of its render
// side (the web-process extension). Each process has one; it forwards the
// engine's callbacks to a set of delegates:
// - notifications reach every delegate of the set, in the set's order;
// - a callback that asks "handled?" stops at the first delegate answering
//   true, and answers false when none does (or the set is empty).
// The browser-side set stays empty in this system; the render side holds one
// delegate, which gives every frame the page-query functions.
//
// The engine's objects are passed through as opaque pointers, so this file
// needs no WebKit header and serves both processes.
#include <memory>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _WebKitScriptWorld WebKitScriptWorld;
typedef struct _WebKitUserMessage WebKitUserMessage;
typedef struct _WebKitConsoleMessage WebKitConsoleMessage;

class client_app {
public:
    class browser_delegate {
    public:
        virtual ~browser_delegate() = default;
        virtual void on_context_initialized(client_app &, WebKitWebContext *) {}
    };

    class render_delegate {
    public:
        virtual ~render_delegate() = default;
        virtual void on_render_thread_created(client_app &, WebKitWebExtension *) {}
        virtual void on_webkit_initialized(client_app &) {}
        virtual void on_browser_created(client_app &, WebKitWebPage *) {}
        virtual void on_browser_destroyed(client_app &, WebKitWebPage *) {}
        // A frame's script context was made (or cleared for a new document).
        virtual void on_context_created(client_app &, WebKitWebPage *, WebKitFrame *,
                                        WebKitScriptWorld *) {}
        virtual void on_console_message(client_app &, WebKitWebPage *, WebKitConsoleMessage *) {}
        virtual bool on_process_message_received(client_app &, WebKitWebPage *,
                                                 WebKitUserMessage *) {
            return false;
        }
    };

    using browser_delegate_set = std::vector<std::shared_ptr<browser_delegate>>;
    using render_delegate_set = std::vector<std::shared_ptr<render_delegate>>;

    // Browser side. The cookie schemes stay WebKit's own, "http" and "https":
    // no custom scheme is registered.
    void on_context_initialized(WebKitWebContext *context);

    // Render side, in the order the web process reports them.
    void on_render_thread_created(WebKitWebExtension *extension);
    void on_webkit_initialized();
    void on_browser_created(WebKitWebPage *page);
    void on_browser_destroyed(WebKitWebPage *page);
    void on_context_created(WebKitWebPage *page, WebKitFrame *frame, WebKitScriptWorld *world);
    void on_console_message(WebKitWebPage *page, WebKitConsoleMessage *message);
    bool on_process_message_received(WebKitWebPage *page, WebKitUserMessage *message);

    // Fills the render set when the render side starts; replaceable for tests.
    using render_delegate_factory = void (*)(render_delegate_set &);
    explicit client_app(render_delegate_factory add_render_delegates = nullptr)
        : add_render_delegates_(add_render_delegates) {}

    browser_delegate_set &browser_delegates() { return browser_delegates_; }
    render_delegate_set &render_delegates() { return render_delegates_; }

private:
    render_delegate_factory add_render_delegates_;
    browser_delegate_set browser_delegates_;
    render_delegate_set render_delegates_;
};
