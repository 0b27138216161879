#include "backend/model/model.h"

#include <algorithm>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

namespace orv {

model::model(int id) : id(id) {
    set("id", static_cast<unsigned>(id));
}

const std::string *model::find(std::string_view name) const {
    for (const auto &[key, text] : attributes_)
        if (key == name)
            return &text;
    return nullptr;
}

std::string *model::find_mutable(std::string_view name) {
    for (auto &[key, text] : attributes_)
        if (key == name)
            return &text;
    return nullptr;
}

bool model::equals(std::string_view name, std::string_view text) const {
    const std::string *value = find(name);
    return value != nullptr && *value == text;
}

std::size_t model::erase(std::string_view name) {
    const auto it = std::find_if(attributes_.begin(), attributes_.end(),
                                 [name](const attribute &a) { return a.first == name; });
    if (it == attributes_.end())
        return 0;
    attributes_.erase(it);
    return 1;
}

const std::string &model::get_string(std::string_view name) const {
    const std::string *value = find(name);
    // The same text as the standard map's at(): callers only see "missing".
    if (value == nullptr)
        throw std::out_of_range("unordered_map::at: key not found");
    return *value;
}

std::string model::get_string_or(std::string_view name, std::string fallback) const {
    const std::string *value = find(name);
    return value != nullptr ? *value : std::move(fallback);
}

template <typename T> T model::get(std::string_view name) const {
    return boost::lexical_cast<T>(get_string(name));
}

template bool model::get<bool>(std::string_view) const;
template int model::get<int>(std::string_view) const;
template unsigned model::get<unsigned>(std::string_view) const;
template long model::get<long>(std::string_view) const;
template unsigned long model::get<unsigned long>(std::string_view) const;
template long long model::get<long long>(std::string_view) const;
template float model::get<float>(std::string_view) const;
template double model::get<double>(std::string_view) const;

float model::get_float_or(std::string_view name, float fallback) const {
    const std::string *value = find(name);
    return value != nullptr ? boost::lexical_cast<float>(*value) : fallback;
}

void model::set(std::string_view name, std::string text) {
    if (std::string *value = find_mutable(name))
        *value = std::move(text);
    else
        attributes_.emplace_back(std::string(name), std::move(text));
}

void model::assign_attributes(const model &other) {
    if (&other == this)
        return;
    for (const auto &[key, text] : other.attributes_)
        if (key != "id")
            set(key, text);
}

} // namespace orv
