// Loading and saving the configuration of a large project, side by side with
// Boost's bare XML reader and writer on the same file and tree, and the
// memory the loaded tables take per row.
//
//   configuration_bench [frames] [repeats]
//
// Targets: load <= 1.5x a bare read_xml of the file; save <= 1.5x a bare
// write_xml of the same tree (the fsync of a durable save is timed on its
// own and reported apart). Every save must succeed and every load must read
// every row back; a measurement that did not ends the run (exit 1).
#include "backend/model/configuration_file.h"
#include "backend/model/generic_model.h"
#include "bench/support/scratch_folder.h"
#include "bench/support/target.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <sstream>
#include <stdexcept>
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

// The first half is the same for every id; the second is n times the constant, wrapping modulo
// 2^32 in unsigned arithmetic, so each half is 8 hex digits and the whole text is 17 characters
// plus the terminator in a 24-byte buffer.
std::string hex_id(int n) {
    char text[24];
    std::snprintf(text, sizeof text, "%08x:%08x", 0x4d52u, static_cast<unsigned>(n) * 2654435761u);
    return text;
}

// A project as the pages and the device operations leave it: every frame
// associated, monitored and calibrated.
void generate_project(std::vector<generic_model> &tables, int frame_count) {
    // A linear search by name; it aborts when a name is not among the tables, which holds only
    // while table_names lists every name used below.
    auto table = [&](const char *name) -> generic_model & {
        for (auto &t : tables)
            if (t.name() == name)
                return t;
        std::abort();
    };
    // One row each in settings and project_dirty, so the project has 5 * frame_count + 2 rows:
    // 5002 for the default 1000 frames.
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

    // Channel ids run on across frames, so frame f owns channels 4f-3 to 4f; frame 2 owns 5 to 8.
    int channel_id = 1;
    for (int f = 1; f <= frame_count; ++f) {
        model frame(f);
        const std::string device = hex_id(f);
        const std::string frame_name =
            "Amp " + std::to_string(f) + " / rack " + std::to_string(f / 12 + 1);
        frame.set("name", frame_name);
        // Every tenth frame is a tesira with a Dante card and a server address; the others are
        // mirel with those two fields empty.
        frame.set("frame_type", f % 10 == 0 ? "tesira" : "mirel");
        // The model cycles from 3 to 8.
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
        // Four channels per frame, so the channels table holds 4 * frame_count rows: 4000 by
        // default.
        for (int c = 0; c < 4; ++c, ++channel_id) {
            model channel(channel_id);
            channel.set("frame_id", f);
            channel.set("frame_name", frame_name);
            channel.set("device_id", device);
            // One letter of "LRSF", picked by c.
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
            // A space-separated list with no leading space; frame 1 gets "1 2 3 4".
            channel_ids += (c == 0 ? "" : " ") + std::to_string(channel_id);
        }
        frame.set("channels", channel_ids);
        table("frames").insert(frame);
    }
}

// One measured step: what it does, and the work, which answers whether it
// did it. A step that failed measured something else: the run ends there,
// saying how much room was left in the folder of the files.
struct step {
    // Goes into the failure message.
    std::string what;
    // Returns false when the step did not do its work; seconds_of then throws.
    std::function<bool()> work;
};

// Read by seconds_of for the free-space note of a failure; run sets it before the first step is
// timed.
std::string files_folder;

// The result is checked only after the clock stops, so the check is never part of the timing; a
// failed step throws instead of returning a time.
double seconds_of(const step &s) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = s.work();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done)
        throw std::runtime_error(s.what + " failed" + tovo_bench::free_space_note(files_folder));
    return seconds;
}

// Takes a copy so that it can sort it, and returns the upper middle value: of 4 values, the third
// smallest. It needs at least one value, which repeats >= 1 and min(repeats, 5) >= 1 ensure.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median of `repeats` runs, each pair run alternately so that both sides see
// the same cache and disk state.
std::pair<double, double> median_pair(int repeats, const step &ours, const step &bare) {
    std::vector<double> a, b;
    for (int i = 0; i < repeats; ++i) {
        a.push_back(seconds_of(ours));
        b.push_back(seconds_of(bare));
    }
    return {median(a), median(b)};
}

// The fsync of a durable save, timed on its own so that it cannot come out
// negative: the file as a save left it unsynced, then its folder.
double fsync_seconds(const std::string &path, const std::string &folder) {
    // Both opens happen before the clock starts, so only the two fsync calls are timed.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    const bool synced =
        file >= 0 && directory >= 0 && ::fsync(file) == 0 && ::fsync(directory) == 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // errno is read before close can change it; when an open failed, it reports that open's error.
    const int error = errno;
    if (file >= 0)
        ::close(file);
    if (directory >= 0)
        ::close(directory);
    if (!synced)
        throw std::runtime_error("the fsync of " + path +
                                 " and its folder failed: " + std::strerror(error));
    return seconds;
}

std::size_t row_count(const std::vector<generic_model> &tables) {
    std::size_t rows = 0;
    for (const auto &t : tables)
        rows += t.size();
    return rows;
}

// mallinfo2().uordblks is the number of bytes malloc has handed out and not yet freed, so
// differences of it measure heap growth.
std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

int run(int argc, char **argv) {
    // A non-numeric argument reads as 0 and is raised to 1; the defaults are 1000 frames and 15
    // repeats.
    const int frame_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    // The process id in the name keeps concurrent runs out of each other's files.
    const std::string folder =
        std::filesystem::temp_directory_path() / ("tovo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const tovo_bench::scratch_folder scratch(folder);
    const std::string ours_path = folder + "/configuration_tovo.xml";
    const std::string bare_path = folder + "/bare.xml";

    std::vector<generic_model> tables;
    tables.reserve(table_names.size());
    for (const auto &name : table_names)
        tables.emplace_back(name);
    generate_project(tables, frame_count);
    // These pointers stay valid because tables is not resized after this point.
    std::vector<const generic_model *> table_list;
    for (const auto &t : tables)
        table_list.push_back(&t);
    const std::size_t rows = row_count(tables);

    // ---- save ----
    files_folder = folder;
    // The tree is built once, outside every timing, so the bare save times only Boost's writing.
    const orv::xml_tree tree = orv::configuration_tree(table_list);
    // An indent count of 0, with the same settings for every bare write.
    const auto settings = pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8");
    // Boost's writer reports a failed open or write, but not a failed flush
    // at the end: its file must have the size of its text.
    std::ostringstream bare_text;
    // Writing to a string first gives the byte count that bare_save compares with the file's size.
    pt::write_xml(bare_text, tree, settings);
    const auto bare_size = bare_text.str().size();
    const step bare_save{"a bare write_xml of " + bare_path, [&] {
                             try {
                                 pt::write_xml(bare_path, tree, std::locale(), settings);
                             } catch (const pt::xml_parser_error &) {
                                 return false;
                             }
                             return std::filesystem::file_size(bare_path) == bare_size;
                         }};
    // Makes a fresh step for each durability mode; the step holds table_list and ours_path by
    // reference, and both outlive every step.
    const auto save = [&](durability mode) {
        return step{"a save of " + ours_path, [&table_list, &ours_path, mode] {
                        return orv::save_configuration_file(ours_path, table_list, mode);
                    }};
    };
    // Neither side syncs here: our save is unsynced and Boost's writer does not fsync.
    const auto [save_ours, save_bare] = median_pair(repeats, save(durability::unsynced), bare_save);
    // The same save through a property tree (build the tree, then Boost's
    // writer), for comparison with the direct writer.
    const auto [save_via_tree, save_bare_again] =
        median_pair(repeats,
                    {"a save through a property tree of " + ours_path,
                     [&] {
                         atomic_file_writer file(ours_path);
                         file.write(orv::xml_text(orv::configuration_tree(table_list)));
                         return file.commit(durability::unsynced);
                     }},
                    bare_save);
    // A durable save, and its fsync timed apart after an unsynced save of
    // the same file.
    std::vector<double> synced, fsynced;
    // At most five rounds, because each durable save waits for the disk; 15 repeats give 5 rounds.
    for (int i = 0; i < std::min(repeats, 5); ++i) {
        synced.push_back(seconds_of(save(durability::synced)));
        // The unsynced save leaves the file with unwritten data again, so the fsync timed next has
        // the same work a durable save would have.
        seconds_of(save(durability::unsynced));
        fsynced.push_back(fsync_seconds(ours_path, folder));
    }
    const double save_synced = median(synced);
    const double fsync_only = median(fsynced);
    // The size of the file left by the last unsynced save.
    const auto file_size = std::filesystem::file_size(ours_path);

    // ---- load ----
    std::vector<generic_model> loaded;
    // The load fills its own tables, so that the generated ones remain the count it is checked
    // against.
    loaded.reserve(table_names.size());
    for (const auto &name : table_names)
        loaded.emplace_back(name);
    // A load must read back every row that was saved.
    const std::string rows_back =
        " of " + ours_path + " (every one of " + std::to_string(rows) + " rows read back)";
    const step bare_load{"a bare read_xml of " + ours_path, [&] {
                             pt::ptree bare;
                             // read_xml throws on failure, so this step always answers true once
                             // it returns.
                             pt::read_xml(ours_path, bare, pt::xml_parser::trim_whitespace);
                             return true;
                         }};
    const auto [load_ours, load_bare] =
        median_pair(repeats,
                    {"a load" + rows_back,
                     [&] {
                         // assign replaces each table's rows, so every round counts the rows it
                         // read rather than adding them to an earlier round's.
                         auto read = orv::read_configuration_file(ours_path, table_names);
                         for (std::size_t i = 0; i < loaded.size(); ++i)
                             if (loaded[i].name() != orv::unsaved_table)
                                 loaded[i].assign(std::move(read.rows[i]));
                         return row_count(loaded) == rows;
                     }},
                    bare_load);

    // The same load through Boost's tree: the whole file is read into a tree, then each table's
    // rows are taken from their path in it.
    const auto [load_via_tree, load_bare_again] = median_pair(
        repeats,
        {"a load through a property tree" + rows_back,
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
             return row_count(loaded) == rows;
         }},
        bare_load);

    // ---- memory ----
    std::size_t loaded_rows = 0;
    // loaded_rows is taken before the clear because it is the divisor of both per-row figures.
    for (auto &t : loaded) {
        loaded_rows += t.size();
        t.clear();
    }
    // Trimming before each reading leaves the heap in the same state for both readings.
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
        // Measured while the tree is still alive, so its whole size is counted.
        const std::size_t start = heap_in_use();
        pt::ptree bare;
        pt::read_xml(ours_path, bare, pt::xml_parser::trim_whitespace);
        tree_bytes = heap_in_use() - start;
    }

    std::printf("project: %d frames, %zu rows, file %.1f KiB, median of %d runs\n", frame_count,
                rows, static_cast<double>(file_size) / 1024.0, repeats);
    tovo_bench::verdicts verdicts;
    // The ratio is judged against 1.5 and printed to 2 decimals: 3.0 ms against 2.5 ms gives 1.20.
    std::printf(
        "save: ours %.2f ms, bare write_xml %.2f ms, ratio %s\n", save_ours * 1e3, save_bare * 1e3,
        verdicts.judge({tovo_bench::bound::at_most, 1.5}, save_ours / save_bare, 2).c_str());
    std::printf("save with fsync: %.2f ms (fsync of file and folder alone: %.2f ms)\n",
                save_synced * 1e3, fsync_only * 1e3);
    std::printf(
        "load: ours %.2f ms, bare read_xml %.2f ms, ratio %s\n", load_ours * 1e3, load_bare * 1e3,
        verdicts.judge({tovo_bench::bound::at_most, 1.5}, load_ours / load_bare, 2).c_str());
    // These ratios get no verdict; each one divides by the bare time taken alternately with it.
    std::printf("through a property tree: save %.2f ms (ratio %.2f), load %.2f ms (ratio %.2f)\n",
                save_via_tree * 1e3, save_via_tree / save_bare_again, load_via_tree * 1e3,
                load_via_tree / load_bare_again);
    // Both memory figures are divided by the same row count, so they compare per row: 5002 rows by
    // default.
    std::printf("memory: loaded tables %.1f KiB = %.0f bytes per row (%zu rows); bare tree %.0f "
                "bytes per row\n",
                static_cast<double>(tables_bytes) / 1024.0,
                static_cast<double>(tables_bytes) / static_cast<double>(loaded_rows), loaded_rows,
                static_cast<double>(tree_bytes) / static_cast<double>(loaded_rows));
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    return tovo_bench::run_guarded([&] { return run(argc, argv); });
}
