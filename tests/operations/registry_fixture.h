/*
 * Service fixture whose device makers are replaced by fakes' makers for each test's lifetime and
 * reset to empty in the destructor. The constructor body runs after fakes is built, so its makers
 * already exist when installed. add_frame builds a frame row from name/text pairs and inserts it
 * into the "frames" table.
 */
#pragma once
// A service with its tables, fake devices in place of the real ones, and
// helpers to add bound frames.
#include "operations/device_makers.h"
#include "tests/operations/fake_device.h"
#include "tests/service/service_fixture.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace tovo_test {

class registry_fixture : public service_fixture {
protected:
    using attributes = std::initializer_list<std::pair<const char *, const char *>>;

    registry_fixture() { orv::set_device_makers(fakes.makers()); }
    ~registry_fixture() override { orv::set_device_makers({}); }

    int add_frame(attributes values) {
        orv::model row;
        for (const auto &[name, text] : values)
            row.set(name, text);
        frames.insert(row);
        return row.id;
    }
    int count(const std::vector<std::string> &messages, const std::string &text) {
        int n = 0;
        // Counts exact matches only: "done" does not count "done!".
        for (const auto &message : messages)
            n += message == text;
        return n;
    }

    fake_devices fakes;
    orv::generic_model &frames = service.get_generic_model("frames");
    orv::generic_model &channels = service.get_generic_model("channels");
};

} // namespace tovo_test
