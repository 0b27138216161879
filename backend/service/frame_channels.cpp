/*
 * Builds the four channel rows of a new frame. make_channels takes an id for each row from the
 * channels table's counter and appends the rows to the caller's vector. generate_channels runs it
 * into a local vector, then inserts every row into the table. Both answer the ids joined by single
 * blanks.
 */
#include "backend/service/frame_channels.h"

#include "backend/service/api.h"
#include "common/logger.h"

namespace orv {

std::string_view new_channel_name(const std::vector<std::string> &names, std::size_t index) {
    static const char *const default_names[] = {"1", "2", "3", "4"};
    // Positions past the end of names fall back to the default for that position: names {"L"}
    // gives "L", "2", "3", "4".
    return index < names.size() ? std::string_view(names[index]) : default_names[index];
}

std::string generate_channels(int frame_id, const std::string &frame_name,
                              const std::string &device_id, api &service,
                              const std::vector<std::string> &names, bool synced,
                              const model::attribute_list &extra) {
    std::vector<model> rows;
    rows.reserve(4);
    std::string ids =
        make_channels(frame_id, frame_name, device_id, service, names, synced, extra, rows);
    generic_model &channels = service.get_generic_model("channels");
    for (model &row : rows)
        channels.insert(std::move(row));
    return ids;
}

std::string make_channels(int frame_id, const std::string &frame_name, const std::string &device_id,
                          api &service, const std::vector<std::string> &names, bool synced,
                          const model::attribute_list &extra, std::vector<model> &rows) {
    generic_model &channels = service.get_generic_model("channels");
    const std::string frame = std::to_string(frame_id);
    std::string ids;
    for (std::size_t i = 0; i < 4; ++i) {
        const int id = channels.take_next_id();
        const std::string number = std::to_string(id);
        log_message("Generating chan w/ id: " + number + " for frame " + frame);
        // The blank goes before every id but the first, so ids 7 to 10 give "7 8 9 10".
        if (i > 0)
            ids += ' ';
        ids += number;
        model channel;
        // Room for the five fixed attributes, the synced mark and each extra one: synced with two
        // extras reserves 8.
        channel.reserve(5 + (synced ? 1 : 0) + extra.size());
        channel.id = id;
        channel.append_unchecked("id", number);
        channel.append_unchecked("frame_id", frame);
        channel.append_unchecked("frame_name", frame_name);
        channel.append_unchecked("device_id", device_id);
        channel.append_unchecked("name", std::string(new_channel_name(names, i)));
        if (synced)
            channel.append_unchecked("synced", "0");
        for (const auto &[name, text] : extra)
            channel.set(name, text);
        rows.push_back(std::move(channel));
    }
    return ids;
}

} // namespace orv
