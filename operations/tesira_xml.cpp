#include "operations/tesira_xml.h"

#include "backend/model/generic_model.h"
#include "backend/service/api.h"
#include "backend/service/frame_channels.h"
#include "backend/service/project_files.h"
#include "common/atomic_file.h"
#include "common/folder_handle.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/xml_characters.h"
#include "devices/device.h"
#include "devices/tesira_instance_tag.h"
#include "operations/channel_list.h"
#include "operations/device_logins.h"
#include "operations/device_makers.h"
#include "operations/device_registry.h"
#include "operations/device_texts.h"
#include "operations/monitoring.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

using boost::property_tree::ptree;

// A design file is a short list of blocks; anything far larger is not one.
constexpr off_t max_design_file_size = 16 * 1024 * 1024;

void put_xml_attribute(ptree &element, const std::string &name, const std::string &value) {
    element.put_child(ptree::path_type("<xmlattr>/" + name, '/'), ptree(value));
}

void append_element(ptree &parent, const std::string &name, ptree child) {
    parent.push_back({name, std::move(child)});
}

std::optional<int> read_int(const std::string &text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The design software's model name for a model code, with or without the
// accessory card; null for a code it has no model for.
const char *export_model_name(int code, bool accessory_card) {
    static const char *const plain[] = {"VX-S T", "VX-R T", "VX-P T", "VX-K T", "VX-M T", "VX-N T"};
    static const char *const with_card[] = {"VX-S Ta", "VX-R Ta", "VX-P Ta",
                                            "VX-K Ta", "VX-M Ta", "VX-N Ta"};
    if (code < 3 || code > 8)
        return nullptr;
    return accessory_card ? with_card[code - 3] : plain[code - 3];
}

// The ids of a `channels` text; pieces that are not ids are left out.
std::vector<int> channel_ids(const std::string &text) {
    std::vector<std::string> pieces;
    split_string(text, pieces, " \t");
    std::vector<int> ids;
    for (const auto &piece : pieces)
        if (const std::optional<int> id = read_int(piece); id && *id > 0)
            ids.push_back(*id);
    return ids;
}

ptree frame_element(const model &frame, const generic_model &channels) {
    ptree element;
    const std::string card = frame.get_string_or("accessory_card", "");
    if (const std::string *code = frame.find("model")) {
        const std::optional<int> value = read_int(*code);
        if (const char *name = value ? export_model_name(*value, !card.empty()) : nullptr)
            put_xml_attribute(element, "model", name);
    }

    ptree accessory;
    put_xml_attribute(accessory, "card", card);
    put_xml_attribute(accessory, "audiofailover", frame.get_string_or("audio_failover", "false"));
    ptree host;
    put_xml_attribute(host, "card", "Tesira slave");
    append_element(host, "accessorycard", std::move(accessory));
    append_element(element, "Host", std::move(host));

    append_element(element, "Name", ptree(frame.get_string_or("name", "")));

    ptree placement;
    append_element(placement, "Room", ptree(frame.get_string_or("room", "")));
    append_element(placement, "Rack", ptree(frame.get_string_or("rack", "")));
    append_element(placement, "Position", ptree(frame.get_string_or("position", "")));
    append_element(element, "Placement", std::move(placement));

    const std::vector<int> ids = channel_ids(frame.get_string_or("channels", ""));
    ptree list;
    put_xml_attribute(list, "count", std::to_string(ids.size()));
    for (std::size_t position = 0; position < ids.size(); ++position) {
        model row;
        try {
            row = channels.get(ids[position]);
        } catch (const model_not_found &) {
            // A listed channel that is gone keeps its place with empty texts.
        }
        ptree channel;
        put_xml_attribute(channel, "id", std::to_string(position + 1));
        append_element(channel, "Name", ptree(row.get_string_or("name", "")));
        append_element(channel, "Zone", ptree(row.get_string_or("zone", "")));
        append_element(list, "Channel", std::move(channel));
    }
    append_element(element, "Channels", std::move(list));
    return element;
}

// The folder of an absolute path ("/" for a file at the root).
std::string folder_of(const std::string &path) {
    const std::string folder = dir_name(path);
    return folder.empty() ? std::string("/") : folder;
}

// An absolute path that ends in a file name.
bool is_export_path(const std::string &path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return false;
    const std::string name = base_name(path);
    return !name.empty() && name != "." && name != "..";
}

// The whole text of a regular file of at most max_design_file_size bytes at
// an absolute path. Opened without blocking and checked on the open file, so
// a FIFO or a device swapped in after a check is never read.
std::optional<std::string> read_design_file(const std::string &path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= max_design_file_size) {
        std::string content;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 || content.size() + static_cast<std::size_t>(got) >
                               static_cast<std::size_t>(max_design_file_size)) {
                content.clear();
                break;
            }
            if (got == 0) {
                text = std::move(content);
                break;
            }
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return text;
}

struct amplifier_block {
    std::string tag;
    std::string address;
    std::string name;
};

// Every block of the design, or nullopt (logged) when any part of it is not
// a well-formed amplifier block.
std::optional<std::vector<amplifier_block>> read_blocks(const std::string &path) {
    std::optional<std::string> text = read_design_file(path);
    if (!text) {
        log_message("Tesira import: not a readable regular file: " + log_excerpt(path));
        return std::nullopt;
    }
    xml_tree tree;
    try {
        xml_tree parsed = read_xml_text(std::move(*text), path);
        tree.swap(parsed); // a tree has no move assignment: swapped, not copied
    } catch (const std::exception &e) {
        log_message("Tesira import: " + log_excerpt(e.what()));
        return std::nullopt;
    }
    const auto blocks = tree.get_child_optional(ptree::path_type("Tesira/Blocks", '/'));
    if (!blocks) {
        log_message("Tesira import: no Tesira.Blocks in " + log_excerpt(path));
        return std::nullopt;
    }
    // The texts are moved out of the tree, which is thrown away after.
    const auto text_of = [](ptree &element, const std::string &key) -> std::string * {
        const auto found = element.find(key);
        return found == element.not_found() ? nullptr : &found->second.data();
    };
    static const std::string attributes_key = "<xmlattr>", tag_key = "instanceTag",
                             address_key = "proxyIPAddress", name_key = "ampName";
    std::vector<amplifier_block> result;
    result.reserve(blocks->size());
    for (auto &[key, block] : *blocks) {
        if (key != "ORVELUND_AMP") {
            log_message("Tesira import: unexpected element in Blocks: " + log_excerpt(key));
            return std::nullopt;
        }
        const auto attributes = block.find(attributes_key);
        std::string *tag = nullptr, *address = nullptr;
        if (attributes != block.not_found()) {
            tag = text_of(attributes->second, tag_key);
            address = text_of(attributes->second, address_key);
        }
        std::string *name = text_of(block, name_key);
        if (!tag || !address || !name) {
            log_message("Tesira import: a block lacks instanceTag, proxyIPAddress or ampName");
            return std::nullopt;
        }
        if (tag->empty() || !is_usable_instance_tag(*tag) || !is_ipv4_address(*address)) {
            log_message("Tesira import: refused block: instance tag or server address unusable");
            return std::nullopt;
        }
        if (!is_xml_text(*name)) {
            log_message("Tesira import: refused block: the amplifier name holds a character the "
                        "project cannot store");
            return std::nullopt;
        }
        result.push_back({std::move(*tag), std::move(*address), std::move(*name)});
    }
    return result;
}

// Save, rebuild the registry so bound frames get their devices, then ask
// each new frame's amplifier for its settings (none of it when the backend is
// stopping: its stop saves once more, and it needs no devices).
void finish_binding(api &service, tesira_binding &binding) {
    if (service.quit_flag)
        return;
    service.save_data_model_locked();
    if (service.quit_flag)
        return;
    generate_devices(service, false);
    if (service.quit_flag)
        return;
    for (model &request : binding.requests)
        service.schedule_request(std::move(request));
}

// The first frame of each name, in table order: an import looks every block
// up here instead of going through the whole table once per block.
class frames_by_name {
public:
    explicit frames_by_name(const generic_model &frames) {
        frames.for_each([&](const model &row) {
            if (const std::string *name = row.find("name"))
                first_.try_emplace(*name, row.id);
            return true;
        });
    }
    std::optional<int> find(const std::string &name) const {
        const auto found = first_.find(name);
        return found == first_.end() ? std::nullopt : std::optional<int>(found->second);
    }

private:
    std::unordered_map<std::string, int> first_;
};

std::optional<int> first_frame_named(const generic_model &frames, const std::string &name) {
    std::optional<int> found;
    frames.for_each([&](const model &row) {
        if (!row.equals("name", name))
            return true;
        found = row.id;
        return false;
    });
    return found;
}

// What binding blocks makes, before any of it goes into the tables: the new
// frames with their channels and "get" requests, and the frames of the
// project that blocks rebind. It goes into the tables in one step once every
// block is bound (commit_binding), so a binding that is stopped or fails
// half-way leaves the tables as they were. Made before the tables are read:
// what it holds is made of the project open then.
struct staged_binding {
    explicit staged_binding(const api &service) : loads_seen(service.loads_done()) {}

    // Loads before the binding began: after another, its frames are gone.
    const std::uint64_t loads_seen;
    std::vector<model> frames;
    std::vector<model> channels; // four for each of `frames`, in the same order
    std::vector<model> requests;
    struct rebinding {
        int frame;
        std::string instance_tag;
        std::string server_address;
    };
    std::vector<rebinding> rebinds; // of frames of the project, in block order

    static constexpr std::size_t channels_per_frame = 4;
};

// The attributes a binding writes on a frame.
model frame_binding(int id, const std::string &instance_tag, const std::string &server_address) {
    model change(id);
    change.set("synced", "false");
    change.set("frame_type", "tesira");
    change.set("device_id", instance_tag);
    change.set("server_address", server_address);
    return change;
}

// Rebinds the frame `id` of the project: only the binding is written back,
// so whatever else changed in the row meanwhile (a page's edit) stays. A
// frame moved to another block reads as not yet answered until its new
// block answers: its rows spoke of the old one.
void rebind_frame(api &service, int id, const std::string &instance_tag,
                  const std::string &server_address) {
    model change = frame_binding(id, instance_tag, server_address);
    generic_model &frames = service.get_generic_model("frames");
    model stored;
    try {
        stored = frames.get(id);
    } catch (const model_not_found &) {
        return; // erased meanwhile: nothing to bind
    }
    model after = stored;
    after.merge(change);
    std::vector<model> unanswered_channels;
    if (frame_binding_of(stored) != frame_binding_of(after)) {
        model unanswered(id);
        for (const int channel : channel_ids(stored.get_string_or("channels", "")))
            unanswered_channels.emplace_back(channel);
        set_rows_unanswered(unanswered, unanswered_channels);
        for (const auto &[key, text] : unanswered.attributes())
            if (key != "id")
                change.set(key, text);
    }
    if (!frames.update(change))
        return;
    generic_model &channels = service.get_generic_model("channels");
    for (const model &channel : unanswered_channels)
        channels.update(channel);
    model bound = change;
    bound.set("channels", stored.get_string_or("channels", ""));
    propagate_tesira_frame(service, bound);
}

void stage_rebinding(staged_binding &staged, int id, const std::string &instance_tag,
                     const std::string &server_address) {
    log_message("Assoc: found amp by name");
    staged.rebinds.push_back({id, instance_tag, server_address});
}

// Rebinds a frame this binding made (a second block of the same name), with
// its channels, as the binding of a stored frame would change them.
void rebind_staged_frame(staged_binding &staged, std::size_t index, const std::string &instance_tag,
                         const std::string &server_address) {
    log_message("Assoc: found amp by name");
    model &frame = staged.frames[index];
    frame.merge(frame_binding(frame.id, instance_tag, server_address));
    for (std::size_t i = 0; i < staged_binding::channels_per_frame; ++i) {
        model &channel = staged.channels[index * staged_binding::channels_per_frame + i];
        model change(channel.id);
        change.set("device_id", instance_tag);
        change.set("frame_type", "tesira");
        change.set("synced", frame.get_string("synced"));
        channel.merge(change);
    }
}

// Makes a discovery frame for the block with four channels bound to it and
// its "get" request; answers its place in `staged.frames`.
std::size_t stage_new_frame(api &service, const std::string &amp_name,
                            const std::vector<std::string> &channel_names,
                            const std::string &instance_tag, const std::string &server_address,
                            staged_binding &staged) {
    log_message("Assoc: name not found, creating new entry");
    const int id = service.get_generic_model("frames").take_next_id();
    // The channels are made bound to the amplifier, as the frame's binding
    // would leave them.
    static const model::attribute_list bound_channel{{"frame_type", "tesira"}};
    std::string channels = make_channels(id, amp_name, instance_tag, service, channel_names, true,
                                         bound_channel, staged.channels);
    std::string names;
    for (std::size_t i = 0; i < staged_binding::channels_per_frame; ++i) {
        if (i > 0)
            names += ' ';
        names += new_channel_name(channel_names, i);
    }

    model frame;
    frame.reserve(8);
    frame.id = id;
    frame.append_unchecked("id", std::to_string(id));
    frame.append_unchecked("name", amp_name);
    frame.append_unchecked("__origin__", "discovery");
    frame.append_unchecked("channels", channels);
    frame.append_unchecked("channel_names", std::move(names));
    frame.append_unchecked("frame_type", "tesira");
    frame.append_unchecked("device_id", instance_tag);
    frame.append_unchecked("server_address", server_address);
    staged.frames.push_back(std::move(frame));

    model request;
    request.reserve(6);
    request.append_unchecked("__type__", "request");
    request.append_unchecked("frame_id", std::to_string(id));
    request.append_unchecked("device_id", instance_tag);
    request.append_unchecked("channels", std::move(channels));
    request.append_unchecked("method", "get");
    request.append_unchecked("status", "wait");
    staged.requests.push_back(std::move(request));
    return staged.frames.size() - 1;
}

// Puts the binding into the tables: the new channels, then the new frames,
// each table in one step, then the rebindings; the "get" requests and the
// binding change go to `binding`. False, with the tables as they were, when
// an id the binding took was given to another row meanwhile (a page may name
// the id of a row it adds), or when a load replaced the project the binding
// was made of.
bool commit_binding(api &service, staged_binding &staged, tesira_binding &binding) {
    generic_model &frames = service.get_generic_model("frames");
    generic_model &channels = service.get_generic_model("channels");
    std::vector<int> channel_ids;
    channel_ids.reserve(staged.channels.size());
    for (auto row = staged.channels.rbegin(); row != staged.channels.rend(); ++row)
        channel_ids.push_back(row->id); // last first: each is then the table's last row
    {
        // Every load holds model_mutex: the binding goes into the project it
        // was made of, or nowhere (its rebindings name that project's frames,
        // its new rows that project's free ids).
        std::unique_lock lock(service.model_mutex);
        if (service.loads_done() != staged.loads_seen) {
            log_message("Tesira binding: nothing is bound: a load replaced the project while "
                        "the blocks were bound");
            return false;
        }
        // Frames move to other servers here; their requests wait for the
        // rebuild that follows instead of reaching the old ones.
        binding.change.emplace(service.devices);
        try {
            channels.insert_all(std::move(staged.channels));
            try {
                frames.insert_all(std::move(staged.frames));
            } catch (const std::exception &) {
                channels.erase(channel_ids);
                throw;
            }
        } catch (const std::exception &e) {
            lock.unlock();
            log_message(std::string("Tesira binding: nothing is bound: ") + e.what());
            binding.change.reset(); // nothing moved: no rebuild is owed
            return false;
        }
        try {
            for (const staged_binding::rebinding &rebinding : staged.rebinds)
                rebind_frame(service, rebinding.frame, rebinding.instance_tag,
                             rebinding.server_address);
        } catch (const std::exception &) {
            // What moved before the failure gets its devices all the same.
            lock.unlock();
            service.rebuild_devices(false);
            throw;
        }
    }
    binding.requests.insert(binding.requests.end(),
                            std::make_move_iterator(staged.requests.begin()),
                            std::make_move_iterator(staged.requests.end()));
    return true;
}

int stopped_binding(std::size_t bound, std::size_t blocks) {
    log_message("Tesira import: the backend stops; nothing is bound (stopped after " +
                std::to_string(bound) + " of " + std::to_string(blocks) + " blocks)");
    return 1;
}

} // namespace

xml_tree generate_tesira_xml(const generic_model &frames, const generic_model &channels) {
    // The frames are copied first: no channel read happens under the
    // frames' lock.
    ptree system;
    for (const model &frame : frames.get_all())
        if (frame.equals("frame_type", "tesira"))
            append_element(system, "Frame", frame_element(frame, channels));
    ptree tree;
    append_element(tree, "System", std::move(system));
    return tree;
}

bool export_tesira_xml(api &service, const std::string &path) {
    // The folder is opened once, and the check and every step of the write
    // concern that open folder: a link on the path switched to another
    // folder meanwhile cannot carry the export there.
    const folder_handle folder =
        is_export_path(path) ? folder_handle(folder_of(path)) : folder_handle();
    if (!folder.is_open()) {
        log_message("Tesira export refused: " + log_excerpt(path) +
                    " is not an absolute path to a file in an existing folder");
        return false;
    }
    if (folder.lies_within(backend_folders(service))) {
        log_message("Tesira export refused: " + log_excerpt(path) +
                    " lies in the backend's folder or its data folder");
        return false;
    }
    const xml_tree tree = generate_tesira_xml(service.get_generic_model("frames"),
                                              service.get_generic_model("channels"));
    // Replaced whole or not at all: a failed export leaves the old file, and
    // a link or anything but a regular file at the name is refused.
    atomic_file_writer file(folder, base_name(path));
    file.write(xml_text(tree));
    if (!file.commit()) {
        log_message("Tesira export: could not write " + log_excerpt(path));
        return false;
    }
    return true;
}

void propagate_tesira_frame(api &service, const model &frame) {
    generic_model &channels = service.get_generic_model("channels");
    const std::string device_id = frame.get_string_or("device_id", "");
    const std::string *synced = frame.find("synced");
    for (const int id : channel_ids(frame.get_string_or("channels", ""))) {
        model change(id);
        change.set("device_id", device_id);
        change.set("frame_type", "tesira");
        if (synced)
            change.set("synced", *synced);
        channels.update(change);
    }
}

bool associate_tesira_amp(api &service, const std::string &amp_name,
                          const std::vector<std::string> &channel_names,
                          const std::string &instance_tag, const std::string &server_address,
                          tesira_binding &binding) {
    staged_binding staged(service);
    if (const std::optional<int> found =
            first_frame_named(service.get_generic_model("frames"), amp_name))
        stage_rebinding(staged, *found, instance_tag, server_address);
    else
        stage_new_frame(service, amp_name, channel_names, instance_tag, server_address, staged);
    return commit_binding(service, staged, binding);
}

int bind_design_blocks(api &service, const std::string &path, tesira_binding &binding) {
    const std::optional<std::vector<amplifier_block>> blocks = read_blocks(path);
    if (!blocks)
        return 1;
    // Each block logs five lines: they go to the log a batch at a time.
    log_burst burst;
    // Per name: how many blocks carry it, and the frame this import made for
    // it (its place in the staged frames, plus one).
    struct name_use {
        int blocks = 0;
        std::size_t made = 0;
    };
    std::unordered_map<std::string_view, name_use> names;
    names.reserve(blocks->size());
    for (const amplifier_block &block : *blocks)
        if (++names[block.name].blocks == 2)
            log_message("Tesira import: the amplifier name \"" + log_excerpt(block.name) +
                        "\" is given to several blocks; the last one keeps the frame");
    staged_binding staged(service);
    const frames_by_name existing(service.get_generic_model("frames"));
    staged.frames.reserve(blocks->size());
    staged.channels.reserve(staged_binding::channels_per_frame * blocks->size());
    staged.requests.reserve(blocks->size());
    std::size_t bound = 0;
    for (const amplifier_block &block : *blocks) {
        // A stop ends the import here: nothing of it is in the tables yet,
        // so the stop's save keeps the project as it was.
        if (service.quit_flag)
            return stopped_binding(bound, blocks->size());
        ++bound;
        std::size_t &made = names[block.name].made;
        if (const std::optional<int> found = existing.find(block.name))
            stage_rebinding(staged, *found, block.tag, block.address);
        else if (made != 0)
            rebind_staged_frame(staged, made - 1, block.tag, block.address);
        else
            made = stage_new_frame(service, block.name, {}, block.tag, block.address, staged) + 1;
    }
    if (service.quit_flag)
        return stopped_binding(bound, blocks->size());
    return commit_binding(service, staged, binding) ? 0 : 1;
}

int import_tesira_xml(api &service, const std::string &path) {
    tesira_binding binding;
    if (bind_design_blocks(service, path, binding) != 0)
        return 1;
    finish_binding(service, binding);
    return 0;
}

int assoc_tesira_server(api &service, const std::string &server_address,
                        const std::string &instance_tag) {
    if (instance_tag.empty() || !is_usable_instance_tag(instance_tag) ||
        !is_ipv4_address(server_address)) {
        log_message("Tesira association refused: the instance tag or server address is unusable");
        return 1;
    }
    std::string name;
    std::vector<std::string> channel_names;
    bool answered = false;
    try {
        const device_makers makers = current_device_makers();
        if (std::shared_ptr<amp::device> device =
                makers.make_tesira
                    ? makers.make_tesira(server_address, instance_tag,
                                         tesira_login_hooks_for(service, server_address))
                    : nullptr) {
            if (device->get_name(name) == 0) {
                answered = true;
                device->get_channel_names(channel_names);
            }
        }
    } catch (const std::exception &e) {
        log_message(std::string("Tesira association: server did not answer: ") +
                    log_excerpt(e.what()));
    }
    if (!answered) {
        name = instance_tag;
        channel_names = {"1", "2", "3", "4"};
    }
    tesira_binding binding;
    if (!associate_tesira_amp(service, name, channel_names, instance_tag, server_address, binding))
        return 1;
    finish_binding(service, binding);
    return 0;
}

} // namespace orv
