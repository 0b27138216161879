// The events message built for a changed row: which events, in which order,
// with which members, and the exact compact form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "backend/model/model.h"
#include "backend/web/subscription_registry.h"
#include "common/logger.h"

namespace {

using orv::model;
using orv::subscription_registry;

// Builds a row with the given id whose attributes are set in the order listed, so tests control
// which attributes a row has when a message is built.
model row(int id, std::initializer_list<std::pair<const char *, const char *>> attributes) {
    model m(id);
    for (const auto &[name, value] : attributes)
        m.set(name, value);
    return m;
}

class EventsMessage : public ::testing::Test {
protected:
    // Each test gets a log folder named after the process id under the temporary directory, and
    // logging is pointed there before any registry call writes to it.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("events-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        set_log_directory(folder_.string());
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // gtest builds a new fixture for each test, so every test starts from a registry with no
    // subscriptions.
    subscription_registry registry;
    std::filesystem::path folder_;
};

// Subscriptions to another id, another table or another attribute of the same row all miss a
// change to "name" on frames row 3, so the message stays "".
TEST_F(EventsMessage, NothingSubscribedGivesNoMessage) {
    EXPECT_EQ(registry.build_notification("frames", row(3, {{"name", "x"}}), {"name"}), "");
    registry.subscribe("frames", 4);
    registry.subscribe("channels", 3);
    registry.subscribe("frames", 3, "gain");
    EXPECT_EQ(registry.build_notification("frames", row(3, {{"name", "x"}}), {"name"}), "");
}

TEST_F(EventsMessage, RowEventThenAttributeEventsInChangedOrder) {
    registry.subscribe("frames", 3);
    registry.subscribe("frames", 3, "gain");
    registry.subscribe("frames", 3, "name");
    const model frame = row(3, {{"name", "amp"}, {"gain", "1"}, {"other", "o"}});
    // The row event comes first and its obj holds the id plus only the changed attributes ("other"
    // is left out). Attribute events follow the changed list's order (name, then gain), not the
    // order of subscribing, and put the attribute before the id. The whole message is
    // "application/json", compact JSON, then a newline.
    EXPECT_EQ(registry.build_notification("frames", frame, {"name", "gain"}),
              "application/json{\"events\":["
              "{\"path\":{\"type\":\"frames\",\"id\":\"3\"},\"obj\":{\"id\":\"3\",\"name\":\"amp\","
              "\"gain\":\"1\"}},"
              "{\"path\":{\"type\":\"frames\",\"id\":\"3\",\"attr\":\"name\"},\"obj\":{\"name\":"
              "\"amp\",\"id\":\"3\"}},"
              "{\"path\":{\"type\":\"frames\",\"id\":\"3\",\"attr\":\"gain\"},\"obj\":{\"gain\":"
              "\"1\",\"id\":\"3\"}}"
              "]}\n");
}

TEST_F(EventsMessage, RequestEventsCarryTheWholeRowButNoPassword) {
    registry.subscribe("requests", 5, "status");
    const model request = row(5, {{"method", "login"}, {"status", "done"}, {"password", "secret"}});
    // Only "status" is subscribed, so a change to "method" alone gives no message.
    EXPECT_EQ(registry.build_notification("requests", request, {"method"}), "");
    EXPECT_EQ(registry.build_notification("requests", request, {"status"}),
              "application/"
              "json{\"events\":[{\"path\":{\"type\":\"requests\",\"id\":\"5\",\"attr\":\"status\"},"
              "\"obj\":{\"id\":\"5\",\"method\":\"login\",\"status\":\"done\"}}]}\n");
    // With the row subscribed too, the row event leads; the password must appear in neither event.
    registry.subscribe("requests", 5);
    const auto both = registry.build_notification("requests", request, {"status"});
    EXPECT_EQ(both.find("secret"), std::string::npos);
    EXPECT_EQ(
        both.rfind("application/json{\"events\":[{\"path\":{\"type\":\"requests\",\"id\":\"5\"},"
                   "\"obj\":{\"id\":\"5\",\"method\":\"login\",\"status\":\"done\"}},",
                   0),
        0u)
        << both;
}

TEST_F(EventsMessage, CountsGoDownToZeroButEventsKeepComing) {
    registry.subscribe("frames", 3, "name");
    registry.subscribe("frames", 3, "name");
    // A third unsubscribe after two subscribes must not remove the subscription: a message still
    // comes for row 3.
    registry.unsubscribe("frames", 3, "name");
    registry.unsubscribe("frames", 3, "name");
    registry.unsubscribe("frames", 3, "name");
    // Unsubscribing a row that was never subscribed still creates its key, so row 9 then gets a
    // row event.
    registry.unsubscribe("frames", 9);
    EXPECT_NE(registry.build_notification("frames", row(3, {{"name", "x"}}), {"name"}), "");
    EXPECT_EQ(registry.build_notification("frames", row(9, {{"name", "x"}}), {"name"}),
              "application/json{\"events\":[{\"path\":{\"type\":\"frames\",\"id\":\"9\"},"
              "\"obj\":{\"id\":\"9\",\"name\":\"x\"}}]}\n")
        << "an unsubscribe makes the key, and presence is what counts";
}

// Request ids come round once the numbering has passed its top: what pages
// subscribed to for the earlier request with that id ends when a new one
// takes it, and rows of other tables keep theirs.
TEST_F(EventsMessage, ARequestIdHandedOutAgainEndsItsSubscriptions) {
    for (const char *type : {"requests", "frames"}) {
        registry.subscribe(type, 5);
        registry.subscribe(type, 5, "status");
    }
    registry.subscribe("requests", 6, "status");
    // Forgetting request 5 drops both its row and attribute subscriptions, while frames row 5 and
    // request 6 keep theirs.
    registry.forget("requests", 5);
    EXPECT_EQ(registry.build_notification("requests", row(5, {{"status", "done"}}), {"status"}),
              "");
    EXPECT_NE(registry.build_notification("frames", row(5, {{"status", "done"}}), {"status"}), "");
    EXPECT_NE(registry.build_notification("requests", row(6, {{"status", "done"}}), {"status"}),
              "");
    // A page subscribing anew after the forgetting hears of the new request.
    registry.subscribe("requests", 5, "status");
    EXPECT_NE(registry.build_notification("requests", row(5, {{"status", "done"}}), {"status"}),
              "");
}

TEST_F(EventsMessage, ValuesAreEscapedAsBoostDoes) {
    registry.subscribe("frames", 3);
    const auto message =
        registry.build_notification("frames", row(3, {{"name", "a/b\"c\x01\xc3\xa9"}}), {"name"});
    EXPECT_EQ(message, "application/json{\"events\":[{\"path\":{\"type\":\"frames\",\"id\":\"3\"},"
                       "\"obj\":{\"id\":\"3\",\"name\":\"a\\/b\\\"c\\u0001\xc3\xa9\"}}]}\n");
}

} // namespace
