#include "backend/service/frame_channels.h"

#include "backend/service/api.h"
#include "common/logger.h"

namespace orv {

std::string generate_channels(int frame_id, const std::string &frame_name,
                              const std::string &device_id, api &service,
                              const std::vector<std::string> &names, bool synced) {
    static const char *default_names[] = {"1", "2", "3", "4"};
    generic_model &channels = service.get_generic_model("channels");
    std::string ids;
    for (std::size_t i = 0; i < 4; ++i) {
        const int id = channels.take_next_id();
        log_message("Generating chan w/ id: " + std::to_string(id) + " for frame " +
                    std::to_string(frame_id));
        if (i > 0)
            ids += ' ';
        ids += std::to_string(id);
        model channel(id);
        channel.set("frame_id", std::to_string(frame_id));
        channel.set("frame_name", frame_name);
        channel.set("device_id", device_id);
        channel.set("name", i < names.size() ? names[i] : std::string(default_names[i]));
        if (synced)
            channel.set("synced", "0");
        channels.insert(channel);
    }
    return ids;
}

} // namespace orv
