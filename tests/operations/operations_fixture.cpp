/*
 * Gives operation tests a service with five generic tables, with the page queue subscribed to its
 * client messages for the fixture's whole life. add_frame and frame_request build rows in the
 * "frames" and "channels" tables the constructor made. take_queued and take_messages drain the
 * service's transaction queue and the page queue, so a test reads what an operation handed on.
 * apply_queued writes drained rows back into the tables in queue order.
 */
#include "tests/operations/operations_fixture.h"

namespace tovo_test {

operations_fixture::operations_fixture() {
    for (const char *name : {"settings", "requests", "frames", "channels", "project_dirty"})
        service.add_generic_model(name);
    service.add_client_queue(&page);
}

operations_fixture::~operations_fixture() {
    // The destructor body runs before the members are destroyed, so the service stops holding
    // page's address before page itself goes.
    service.remove_client_queue(&page);
}

int operations_fixture::add_frame(
    const std::vector<std::pair<std::string, std::string>> &frame_attributes,
    const std::vector<std::pair<std::string, std::string>> &channel_attributes) {
    orv::generic_model &frames = service.get_generic_model("frames");
    orv::generic_model &channels = service.get_generic_model("channels");
    const int frame_id = frames.take_next_id();
    orv::model frame(frame_id);
    std::string ids;
    for (int c = 0; c < 4; ++c) {
        // Channel ids are frame_id * 10 + 1 to + 4, so frame 1 gets 11..14 and frame 2 gets
        // 21..24.
        orv::model channel(frame_id * 10 + 1 + c);
        channel.set("frame_id", std::to_string(frame_id));
        channel.set("device_id", "dev-1");
        // Caller attributes are set after the defaults, so they can override frame_id or
        // device_id.
        for (const auto &[key, text] : channel_attributes)
            channel.set(key, text);
        channels.insert(channel);
        ids += (c ? " " : "") + std::to_string(channel.id);
    }
    frame.set("channels", ids);
    frame.set("device_id", "dev-1");
    for (const auto &[key, text] : frame_attributes)
        frame.set(key, text);
    frames.insert(frame);
    return frame_id;
}

orv::model operations_fixture::frame_request(int frame_id, const std::string &method) {
    const orv::model frame = service.get_generic_model("frames").get(frame_id);
    // The request id is 900 plus the frame id, e.g. 901 for frame 1; the device and channels are
    // copied from the stored frame.
    orv::model request(900 + frame_id);
    request.set("method", method);
    request.set("status", "wait");
    request.set("frame_id", std::to_string(frame_id));
    request.set("device_id", frame.get_string("device_id"));
    request.set("channels", frame.get_string("channels"));
    return request;
}

std::vector<queued_row> operations_fixture::take_queued() {
    std::vector<queued_row> rows;
    // Only as many rows as were queued at the start are taken, so rows queued meanwhile wait for
    // the next call; a failed pop ends the loop early.
    for (std::size_t n = service.transaction_queue.size(); n > 0; --n) {
        orv::table_update update;
        if (!service.transaction_queue.pop(update))
            break;
        rows.push_back({update.table->name(), std::move(update.row)});
    }
    return rows;
}

void operations_fixture::apply_queued() {
    for (const queued_row &queued : take_queued())
        service.get_generic_model(queued.table).update(queued.row);
}

std::vector<std::string> operations_fixture::take_messages() {
    std::vector<std::string> messages;
    for (std::size_t n = page.size(); n > 0; --n) {
        std::string text;
        if (!page.pop(text))
            break;
        messages.push_back(text);
    }
    return messages;
}

} // namespace tovo_test
