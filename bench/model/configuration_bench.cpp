// Loading and saving the configuration of a large project, side by side with
// Boost's bare XML reader and writer on the same file and tree, and the
// memory the loaded tables take per row.
//
//   configuration_bench [frames] [repeats]
//
// Targets: load <= 1.5x a bare read_xml of the file; save <= 1.5x a bare
// write_xml of the same tree (the fsync of a durable save is reported apart).
#include "backend/model/configuration_file.h"
#include "backend/model/generic_model.h"
#include "bench/support/target.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/property_tree/xml_parser.hpp>

namespace {

using orv::generic_model;
using orv::model;
namespace pt = boost::property_tree;

const std::vector<std::string> table_names = {
    "settings",           "impedance_sweeps",  "requests",         "frames",
    "channels",           "project_dirty",     "ui_states",        "versions",
    "preferred_speakers", "preferred_cables",  "preferences",      "amp_locations",
    "assigned_frames",    "assigned_circuits", "zone_lstemplates", "zones",
    "lstemplate_bands",   "lstemplates",       "cables",           "speakers"};

std::string hex_id(int n) {
    char text[24];
    std::snprintf(text, sizeof text, "%08x:%08x", 0x4d52u, static_cast<unsigned>(n) * 2654435761u);
    return text;
}

// A project as the pages and the device operations leave it: every frame
// associated, monitored and calibrated.
void generate_project(std::vector<generic_model> &tables, int frame_count) {
    auto table = [&](const char *name) -> generic_model & {
        for (auto &t : tables)
            if (t.name() == name)
                return t;
        std::abort();
    };
    model settings(1);
    settings.set("filename", "stadium.xml");
    settings.set("project", "Stadium north stand");
    settings.set("selected_interface", "198.51.100.1");
    settings.set("network_interface", "198.51.100.1");
    settings.set("network_interface_names", "\"tovo0\"");
    table("settings").insert(settings);
    model dirty(1);
    dirty.set("project_dirty", "1");
    table("project_dirty").insert(dirty);

    int channel_id = 1;
    for (int f = 1; f <= frame_count; ++f) {
        model frame(f);
        const std::string device = hex_id(f);
        const std::string frame_name =
            "Amp " + std::to_string(f) + " / rack " + std::to_string(f / 12 + 1);
        frame.set("name", frame_name);
        frame.set("frame_type", f % 10 == 0 ? "tesira" : "mirel");
        frame.set("model", f % 6 + 3);
        frame.set("room", "Level " + std::to_string(f % 7));
        frame.set("rack", "R" + std::to_string(f / 12 + 1));
        frame.set("position", f % 12);
        frame.set("accessory_card", f % 10 == 0 ? "Dante" : "");
        frame.set("audio_failover", "false");
        frame.set("device_id", device);
        frame.set("serial_number", std::to_string(1900000 + f));
        frame.set("module_class", "1");
        frame.set("synced", "true");
        frame.set("server_address", f % 10 == 0 ? "198.51.100.10" : "");
        frame.set("__origin__", "discovery");
        frame.set("channel_names", "L R Sub Fill");
        for (const char *key :
             {"mon_network_status", "mon_dirty_status", "mon_frame_status", "mon_chs_signal_status",
              "mon_chs_load_status", "mon_chs_amp_status"})
            frame.set(key, "ok");
        for (const char *key : {"mon_frame_reason", "mon_chs_signal_reason", "mon_chs_load_reason",
                                "mon_chs_amp_reason"})
            frame.set(key, "");
        frame.set("temperature_psm", 41.5f);
        frame.set("temperature_slot", 38.25f);
        std::string channel_ids;
        for (int c = 0; c < 4; ++c, ++channel_id) {
            model channel(channel_id);
            channel.set("frame_id", f);
            channel.set("frame_name", frame_name);
            channel.set("device_id", device);
            channel.set("name", std::string(1, "LRSF"[c]));
            channel.set("frame_type", f % 10 == 0 ? "tesira" : "mirel");
            channel.set("gain", 20.5f + static_cast<float>(c));
            channel.set("sensitivity", 173 + 10 * c);
            channel.set("flexi_desired_vpl", 60.0);
            channel.set("attenuation", -3.5f);
            channel.set("mute", "false");
            channel.set("zone", "Zone " + std::to_string(f % 20));
            channel.set("synced", "true");
            channel.set("last_calibrated", "2026-12-01T10:00:00");
            channel.set("t1_frequency", "10");
            channel.set("t2_frequency", "24000");
            channel.set("t1_amplitude", "0.06");
            channel.set("t2_amplitude", "0.06");
            channel.set("t1_cable_resistance", "0.35");
            channel.set("t1_factor", 1.021f);
            channel.set("t2_factor", 0.987f);
            for (const char *key : {"mon_network_status", "mon_frame_status", "mon_amp_status",
                                    "mon_signal_status", "mon_load_status"})
                channel.set(key, "ok");
            for (const char *key :
                 {"mon_frame_reason", "mon_amp_reason", "mon_signal_reason", "mon_load_reason"})
                channel.set(key, "");
            channel.set("temperature", 40.75f);
            table("channels").insert(channel);
            channel_ids += (c == 0 ? "" : " ") + std::to_string(channel_id);
        }
        frame.set("channels", channel_ids);
        table("frames").insert(frame);
    }
}

double seconds_of(const std::function<void()> &work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median of `repeats` runs, each pair run alternately so that both sides see
// the same cache and disk state.
std::pair<double, double> median_pair(int repeats, const std::function<void()> &ours,
                                      const std::function<void()> &bare) {
    std::vector<double> a, b;
    for (int i = 0; i < repeats; ++i) {
        a.push_back(seconds_of(ours));
        b.push_back(seconds_of(bare));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

} // namespace

int main(int argc, char **argv) {
    const int frame_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const std::string folder =
        std::filesystem::temp_directory_path() / ("tovo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string ours_path = folder + "/configuration_tovo.xml";
    const std::string bare_path = folder + "/bare.xml";

    std::vector<generic_model> tables;
    tables.reserve(table_names.size());
    for (const auto &name : table_names)
        tables.emplace_back(name);
    generate_project(tables, frame_count);
    std::vector<const generic_model *> table_list;
    for (const auto &t : tables)
        table_list.push_back(&t);
    std::size_t rows = 0;
    for (const auto &t : tables)
        rows += t.size();

    // ---- save ----
    const orv::xml_tree tree = orv::configuration_tree(table_list);
    const auto settings = pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8");
    const auto [save_ours, save_bare] = median_pair(
        repeats, [&] { orv::save_configuration_file(ours_path, table_list, durability::unsynced); },
        [&] { pt::write_xml(bare_path, tree, std::locale(), settings); });
    // The same save through a property tree (build the tree, then Boost's
    // writer), for comparison with the direct writer.
    const auto [save_via_tree, save_bare_again] = median_pair(
        repeats,
        [&] {
            atomic_file_writer file(ours_path);
            file.write(orv::xml_text(orv::configuration_tree(table_list)));
            file.commit(durability::unsynced);
        },
        [&] { pt::write_xml(bare_path, tree, std::locale(), settings); });
    std::vector<double> synced;
    for (int i = 0; i < std::min(repeats, 5); ++i)
        synced.push_back(seconds_of([&] { orv::save_configuration_file(ours_path, table_list); }));
    std::sort(synced.begin(), synced.end());
    const double save_synced = synced[synced.size() / 2];
    const auto file_size = std::filesystem::file_size(ours_path);

    // ---- load ----
    std::vector<generic_model> loaded;
    loaded.reserve(table_names.size());
    for (const auto &name : table_names)
        loaded.emplace_back(name);
    const auto [load_ours, load_bare] = median_pair(
        repeats,
        [&] {
            auto read = orv::read_configuration_file(ours_path, table_names);
            for (std::size_t i = 0; i < loaded.size(); ++i)
                if (loaded[i].name() != orv::unsaved_table)
                    loaded[i].assign(std::move(read.rows[i]));
        },
        [&] {
            pt::ptree bare;
            pt::read_xml(ours_path, bare, pt::xml_parser::trim_whitespace);
        });

    const auto [load_via_tree, load_bare_again] = median_pair(
        repeats,
        [&] {
            const orv::xml_tree read = orv::read_xml_file(ours_path);
            for (auto &table : loaded) {
                if (table.name() == orv::unsaved_table)
                    continue;
                std::vector<model> rows;
                orv::load_models(read, generic_model::table_path(table.name(), "configuration"),
                                 rows);
                table.assign(std::move(rows));
            }
        },
        [&] {
            pt::ptree bare;
            pt::read_xml(ours_path, bare, pt::xml_parser::trim_whitespace);
        });

    // ---- memory ----
    std::size_t loaded_rows = 0;
    for (auto &t : loaded) {
        loaded_rows += t.size();
        t.clear();
    }
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    {
        auto read = orv::read_configuration_file(ours_path, table_names);
        for (std::size_t i = 0; i < loaded.size(); ++i)
            if (loaded[i].name() != orv::unsaved_table)
                loaded[i].assign(std::move(read.rows[i]));
    }
    malloc_trim(0);
    const std::size_t tables_bytes = heap_in_use() - before;
    std::size_t tree_bytes = 0;
    {
        const std::size_t start = heap_in_use();
        pt::ptree bare;
        pt::read_xml(ours_path, bare, pt::xml_parser::trim_whitespace);
        tree_bytes = heap_in_use() - start;
    }

    std::printf("project: %d frames, %zu rows, file %.1f KiB, median of %d runs\n", frame_count,
                rows, static_cast<double>(file_size) / 1024.0, repeats);
    tovo_bench::verdicts verdicts;
    std::printf("save: ours %.2f ms, bare write_xml %.2f ms, ratio %.2f %s\n", save_ours * 1e3,
                save_bare * 1e3, save_ours / save_bare,
                verdicts.judge({tovo_bench::bound::at_most, 1.5}, save_ours / save_bare).c_str());
    std::printf("save with fsync: %.2f ms (fsync of file and folder: %.2f ms)\n", save_synced * 1e3,
                (save_synced - save_ours) * 1e3);
    std::printf("load: ours %.2f ms, bare read_xml %.2f ms, ratio %.2f %s\n", load_ours * 1e3,
                load_bare * 1e3, load_ours / load_bare,
                verdicts.judge({tovo_bench::bound::at_most, 1.5}, load_ours / load_bare).c_str());
    std::printf("through a property tree: save %.2f ms (ratio %.2f), load %.2f ms (ratio %.2f)\n",
                save_via_tree * 1e3, save_via_tree / save_bare_again, load_via_tree * 1e3,
                load_via_tree / load_bare_again);
    std::printf("memory: loaded tables %.1f KiB = %.0f bytes per row (%zu rows); bare tree %.0f "
                "bytes per row\n",
                static_cast<double>(tables_bytes) / 1024.0,
                static_cast<double>(tables_bytes) / static_cast<double>(loaded_rows), loaded_rows,
                static_cast<double>(tree_bytes) / static_cast<double>(loaded_rows));
    verdicts.print_summary();
    std::filesystem::remove_all(folder);
    return 0;
}
