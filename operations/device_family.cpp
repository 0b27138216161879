/*
 * Lets callers holding a generic amplifier reach Mirel-only work. A dynamic_cast singles out Mirel
 * devices, route queries and routing pass through to the amp layer, and binding text is checked
 * for the expected name and class form before amp::device_from_name forms an id.
 */
#include "operations/device_family.h"

#include "devices/device.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "devices/mirel_routing.h"
#include "operations/frame_rows.h"

#include <algorithm>

namespace orv {

namespace {

constexpr std::size_t device_word_digits = 8;
constexpr unsigned long largest_module_class = 0xFFFF;

// Exactly eight characters, lower case only: "0A1B2C3D" fails on its capitals.
bool is_device_word(const std::string &text) {
    return text.size() == device_word_digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_module_class(const std::string &text) {
    // Five digits hold every 16-bit class; more could only overflow.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoul(text) <= largest_module_class;
}

} // namespace

bool is_mirel_device(const amp::device &device) {
    return dynamic_cast<const amp::mirel_device *>(&device) != nullptr;
}

std::uint32_t query_mirel_routes(amp::device &device, std::vector<std::string> &routes) {
    auto *mirel = dynamic_cast<amp::mirel_device *>(&device);
    // Any other device gets operation_refused as a result code instead of a failed cast.
    if (!mirel)
        return operation_refused;
    return mirel->query_routes(routes);
}

std::vector<int> channel_routing(const std::vector<std::string> &routes) {
    std::vector<int> usages;
    amp::determine_routing(routes, usages);
    return usages;
}

std::optional<MirelDeviceId> mirel_device_id_of(const std::string &name,
                                                const std::string &module_class) {
    // Only the first colon splits, so a second colon lands in the second word and fails its hex
    // check.
    const std::string::size_type colon = name.find(':');
    if (colon == std::string::npos || !is_device_word(name.substr(0, colon)) ||
        !is_device_word(name.substr(colon + 1)) || !is_module_class(module_class))
        return std::nullopt;
    return amp::device_from_name(name, module_class);
}

} // namespace orv
