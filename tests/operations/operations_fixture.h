#pragma once
// A service object with the frame tables (no threads), a recording device,
// the log captured and the pages' messages collected: what the operations
// hand to the transactor is read straight off the transaction queue.
#include "backend/service/api.h"
#include "tests/model/log_capture.h"
#include "tests/operations/recording_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

struct queued_row {
    std::string table;
    orv::model row;
};

class operations_fixture : public ::testing::Test {
protected:
    operations_fixture();
    ~operations_fixture() override;

    // Stores a frame bound to "dev-1" with four channels (ids 11..14 for
    // frame 1) and answers the frame's id.
    int add_frame(const std::vector<std::pair<std::string, std::string>> &frame_attributes = {},
                  const std::vector<std::pair<std::string, std::string>> &channel_attributes = {});
    // A request row for the frame as the frame requests carry it.
    orv::model frame_request(int frame_id, const std::string &method);
    // Everything handed to the transactor since the last call, in order.
    std::vector<queued_row> take_queued();
    // Applies what was queued to the tables, as the transactor would.
    void apply_queued();
    std::vector<std::string> take_messages();

    log_capture log;
    orv::api service;
    orv::client_queue page;
    std::shared_ptr<recording_device> device = std::make_shared<recording_device>();
};

} // namespace tovo_test
