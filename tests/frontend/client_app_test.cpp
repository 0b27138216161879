// The application object's fan-out: notifications reach every delegate in
// order; "handled?" questions stop at the first delegate that says yes.
#include "frontend/render_extension/client_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct recording_delegate : client_app::render_delegate {
    recording_delegate(std::vector<std::string> &log, std::string name, bool handles)
        : log(log), name(std::move(name)), handles(handles) {}
    std::vector<std::string> &log;
    std::string name;
    bool handles;

    void on_webkit_initialized(client_app &) override { log.push_back(name + ":webkit"); }
    void on_context_created(client_app &, WebKitWebPage *, WebKitFrame *,
                            WebKitScriptWorld *) override {
        log.push_back(name + ":context");
    }
    bool on_process_message_received(client_app &, WebKitWebPage *, WebKitUserMessage *) override {
        log.push_back(name + ":message");
        return handles;
    }
};

std::vector<std::string> *factory_log = nullptr;

void add_two(client_app::render_delegate_set &set) {
    set.push_back(std::make_shared<recording_delegate>(*factory_log, "a", false));
    set.push_back(std::make_shared<recording_delegate>(*factory_log, "b", true));
}

TEST(ClientApp, WithoutARenderThreadNothingIsHandled) {
    client_app app(add_two);
    EXPECT_TRUE(app.render_delegates().empty());
    EXPECT_FALSE(app.on_process_message_received(nullptr, nullptr));
    app.on_context_created(nullptr, nullptr, nullptr); // no delegate, no crash
    app.on_context_initialized(nullptr);               // the browser set stays empty
}

TEST(ClientApp, NotificationsReachEveryDelegateInOrder) {
    std::vector<std::string> log;
    factory_log = &log;
    client_app app(add_two);
    app.on_render_thread_created(nullptr);
    ASSERT_EQ(app.render_delegates().size(), 2u);
    app.on_webkit_initialized();
    app.on_context_created(nullptr, nullptr, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"a:webkit", "b:webkit", "a:context", "b:context"}));
}

TEST(ClientApp, MessagesStopAtTheFirstDelegateThatHandlesThem) {
    std::vector<std::string> log;
    factory_log = &log;
    client_app app(add_two);
    app.on_render_thread_created(nullptr);
    app.render_delegates().push_back(std::make_shared<recording_delegate>(log, "c", true));
    EXPECT_TRUE(app.on_process_message_received(nullptr, nullptr));
    EXPECT_EQ(log, (std::vector<std::string>{"a:message", "b:message"}));

    log.clear();
    client_app nobody_handles([](client_app::render_delegate_set &set) {
        set.push_back(std::make_shared<recording_delegate>(*factory_log, "x", false));
    });
    nobody_handles.on_render_thread_created(nullptr);
    EXPECT_FALSE(nobody_handles.on_process_message_received(nullptr, nullptr));
    EXPECT_EQ(log, (std::vector<std::string>{"x:message"}));
}

} // namespace
