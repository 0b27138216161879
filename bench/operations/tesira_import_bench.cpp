// A Tesira design import of 1,000 and 10,000 amplifier blocks against reading
// the same file bare with the same XML reader (Boost's read_xml with
// trim_whitespace):
//  - the import's checked read: the structure check before the parse, then
//    the same parse;
//  - the import's own work: that read, the checks of every value and the
//    binding of every block to a new frame with four channels and its "get"
//    request (five rows and five log lines a block, as the import must
//    write them): target <= 3 x the bare read;
//  - the whole import as the request runs it, with the save of the project
//    (five new rows a block) and the registry rebuild, for comparison;
//  - how each grows from 1,000 to 10,000 blocks (10 is linear; the import
//    once grew with the square of the block count).
// Times are CPU times of this process (median of the repeats). No device is
// made (the Tesira maker makes none), so nothing goes on the network; the log
// goes to a file in a private folder, as the backend's does.
//   build/bench/operations/tesira_import_bench [repeats] [blocks]
#include "backend/service/api.h"
#include "bench/support/log_check.h"
#include "bench/support/scratch_folder.h"
#include "bench/support/target.h"
#include "common/logger.h"
#include "operations/device_makers.h"
#include "operations/tesira_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

namespace {

// The tables an import reads and writes, and the settings the registry
// rebuild reads.
const char *const table_names[] = {"settings", "requests", "frames", "channels"};

std::string design_text(int blocks) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Tesira>\n  <Blocks>\n";
    for (int i = 0; i < blocks; ++i)
        text += "    <ORVELUND_AMP instanceTag=\"Amp " + std::to_string(i) +
                "\" proxyIPAddress=\"198.51.100." + std::to_string(10 + i % 200) +
                "\">\n      <ampName>Amplifier " + std::to_string(i) +
                "</ampName>\n    </ORVELUND_AMP>\n";
    return text + "  </Blocks>\n</Tesira>\n";
}

double cpu_milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return 1e3 * static_cast<double>(now.tv_sec) + 1e-6 * static_cast<double>(now.tv_nsec);
}

// CPU time of this process (all its threads): a loaded machine stretches the
// wall time of both sides unevenly, much less their CPU time.
//
// The allocator defers part of the cost of freeing small blocks (merging
// them) to the next large allocation, which may fall in the next
// measurement: each measurement starts from a settled heap and settles its
// own frees before its clock stops, so no side pays for the other's. (A
// settle merges; it gives no memory back to the system, which would make
// every measurement pay for touching fresh pages.)
void settle_heap() {
    // A request of this size merges the freed small blocks first.
    void *volatile large = std::malloc(64 * 1024);
    std::free(large);
}

double milliseconds_of(const std::function<void()> &work) {
    settle_heap();
    const double start = cpu_milliseconds();
    work();
    settle_heap();
    return cpu_milliseconds() - start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A service with the backend's tables in a private folder, not started.
std::unique_ptr<orv::api> make_service(const std::string &folder) {
    auto service = std::make_unique<orv::api>();
    for (const char *name : table_names)
        service->add_generic_model(name);
    service->set_configuration_path(folder + "/configuration_tovo.xml");
    return service;
}

struct figures {
    double bare_ms;
    double checked_ms;
    double own_ms;
    double whole_ms;
};

figures measure(const std::string &folder, int blocks, int repeats) {
    const std::string path = folder + "/design_" + std::to_string(blocks) + ".xml";
    if (!(std::ofstream(path) << design_text(blocks)).flush())
        throw std::runtime_error("the design " + path + " could not be written" +
                                 tovo_bench::free_space_note(folder));
    std::vector<double> bare, checked, own, whole;
    for (int r = 0; r < repeats; ++r) {
        bare.push_back(milliseconds_of([&] {
            boost::property_tree::ptree tree;
            boost::property_tree::read_xml(path, tree,
                                           boost::property_tree::xml_parser::trim_whitespace);
            if (tree.get_child("Tesira.Blocks").size() != static_cast<std::size_t>(blocks))
                throw std::runtime_error("the bare read lost blocks");
        }));

        checked.push_back(milliseconds_of([&] {
            if (orv::read_xml_file(path).get_child("Tesira.Blocks").size() !=
                static_cast<std::size_t>(blocks))
                throw std::runtime_error("the checked read lost blocks");
        }));

        // The import's own work: everything up to the save.
        auto service = make_service(folder);
        orv::tesira_binding binding;
        own.push_back(milliseconds_of([&] {
            if (orv::bind_design_blocks(*service, path, binding) != 0)
                throw std::runtime_error("the import refused the design");
        }));

        // The import logs a save that failed and goes on: the file it
        // leaves shows that the save measured was made.
        auto fresh = make_service(folder);
        const std::string saved = folder + "/configuration_tovo.xml";
        std::filesystem::remove(saved);
        whole.push_back(milliseconds_of([&] {
            if (const int code = orv::import_tesira_xml(*fresh, path); code != 0)
                throw std::runtime_error("the import with its save failed (code " +
                                         std::to_string(code) + ")" +
                                         tovo_bench::free_space_note(folder));
        }));
        if (!std::filesystem::exists(saved))
            throw std::runtime_error("the import's save of the project failed" +
                                     tovo_bench::free_space_note(folder));
        if (fresh->get_generic_model("frames").size() != static_cast<std::size_t>(blocks) ||
            fresh->get_generic_model("channels").size() != 4u * blocks)
            throw std::runtime_error("the import did not bind every block");
    }
    return {median(bare), median(checked), median(own), median(whole)};
}

int run(int argc, char **argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string folder = (std::filesystem::temp_directory_path() / "tovo-import-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return tovo_bench::measurement_failed(folder +
                                              " could not be made: " + std::strerror(errno));
    const tovo_bench::scratch_folder scratch(folder);
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    set_log_directory(folder);
    tovo_bench::require_log_written();
    orv::device_makers makers;
    makers.make_tesira = [](const std::string &, const std::string &,
                            const orv::tesira_login_hooks &) {
        return std::shared_ptr<orv::amp::device>();
    };
    orv::set_device_makers(makers);
    // The makers are the process's own again at the end, whether the run
    // failed or not.
    const struct makers_reset {
        ~makers_reset() { orv::set_device_makers({}); }
    } reset;

    tovo_bench::verdicts verdicts;
    const figures small = measure(folder, 1000, repeats);
    const figures large = measure(folder, 10000, repeats);
    tovo_bench::require_log_written();
    for (const auto &[blocks, f] : {std::pair{1000, small}, std::pair{10000, large}}) {
        std::printf(
            "%5d blocks (CPU): bare read_xml %.1f ms; checked read %.1f ms, ratio %.2f; "
            "import up to the save %.1f ms, ratio %s; whole import "
            "with save and rebuild %.1f ms, ratio %.2f; %.2f us a block\n",
            blocks, f.bare_ms, f.checked_ms, f.checked_ms / f.bare_ms, f.own_ms,
            verdicts.judge({tovo_bench::bound::at_most, 3}, f.own_ms / f.bare_ms, 2).c_str(),
            f.whole_ms, f.whole_ms / f.bare_ms, 1000 * f.whole_ms / blocks);
    }
    if (argc > 2) {
        // A size of the caller's choice, e.g. 120000 blocks: a design near the 16 MiB
        // limit of a design file.
        const int blocks = std::max(1, std::atoi(argv[2]));
        const figures f = measure(folder, blocks, 1);
        std::printf("%d blocks (CPU): bare read_xml %.1f ms; checked read %.1f ms; import up "
                    "to the save %.1f ms; whole import %.1f ms (ratio %.2f)\n",
                    blocks, f.bare_ms, f.checked_ms, f.own_ms, f.whole_ms, f.whole_ms / f.bare_ms);
    }
    std::printf("growth from 1,000 to 10,000 blocks (linear: 10): bare %.1f, checked read "
                "%.1f, import up to the save %.1f, whole import %.1f\n",
                large.bare_ms / small.bare_ms, large.checked_ms / small.checked_ms,
                large.own_ms / small.own_ms, large.whole_ms / small.whole_ms);
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    return tovo_bench::run_guarded([&] { return run(argc, argv); });
}
