#include "backend/model/model.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <boost/lexical_cast.hpp>

namespace orv {
namespace {

// A std::string keeps its buffer when a shorter text is assigned to it. A
// value of megabytes (an import's project, emptied once it has been read)
// would stay allocated for as long as its row lives: such a buffer is given
// back when the new text would fill less than half of it.
constexpr std::size_t large_value_capacity = 64 * 1024;

template <typename Text> void replace_value(std::string &value, Text &&text) {
    if (value.capacity() > large_value_capacity && text.size() < value.capacity() / 2)
        std::string(std::forward<Text>(text)).swap(value);
    else
        value = std::forward<Text>(text);
}

} // namespace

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
        replace_value(*value, std::move(text));
    else
        attributes_.emplace_back(std::string(name), std::move(text));
}

void model::assign_attributes(const model &other) {
    if (&other != this)
        copy_attributes(other, nullptr, true);
}

void model::copy_attributes(const model &from, std::vector<std::string> *changed, bool skip_id) {
    // Small rows (every row the system makes) are scanned; large ones get a
    // name index first so that the copy stays linear.
    constexpr std::size_t scan_limit = 1024;
    const bool indexed = from.size() * (size() + 1) > scan_limit;
    // Views into the names stay valid: no reallocation happens below.
    attributes_.reserve(attributes_.size() + from.size());
    if (changed != nullptr)
        changed->reserve(changed->size() + from.size());
    std::unordered_map<std::string_view, std::size_t> where;
    std::unordered_set<std::string_view> listed;
    if (indexed) {
        where.reserve(attributes_.capacity());
        for (std::size_t i = 0; i < attributes_.size(); ++i)
            where.emplace(attributes_[i].first, i);
        if (changed != nullptr)
            listed.insert(changed->begin(), changed->end());
    }
    for (const auto &[name, text] : from.attributes_) {
        if (skip_id && name == "id")
            continue;
        std::string *value = nullptr;
        if (indexed) {
            const auto it = where.find(name);
            if (it != where.end())
                value = &attributes_[it->second].second;
        } else {
            value = find_mutable(name);
        }
        const bool differs = value == nullptr || *value != text;
        if (differs && changed != nullptr) {
            const bool already =
                indexed ? !listed.insert(name).second
                        : std::find(changed->begin(), changed->end(), name) != changed->end();
            if (!already)
                changed->push_back(name);
        }
        if (value == nullptr) {
            attributes_.emplace_back(name, text);
            if (indexed)
                where.emplace(attributes_.back().first, attributes_.size() - 1);
        } else if (differs) {
            replace_value(*value, text);
        }
    }
}

model model::from_attributes(int id, attribute_list list) {
    model row;
    row.id = id;
    row.attributes_.reserve(list.size());
    // Names rarely repeat and rows are short: a scan, unless the list is long.
    constexpr std::size_t scan_limit = 32;
    if (list.size() <= scan_limit) {
        for (auto &[name, text] : list) {
            if (std::string *value = row.find_mutable(name))
                *value = std::move(text);
            else
                row.attributes_.emplace_back(std::move(name), std::move(text));
        }
        return row;
    }
    std::unordered_map<std::string_view, std::size_t> where;
    where.reserve(list.size());
    for (auto &[name, text] : list) {
        const auto it = where.find(name);
        if (it != where.end()) {
            row.attributes_[it->second].second = std::move(text);
            continue;
        }
        row.attributes_.emplace_back(std::move(name), std::move(text));
        where.emplace(row.attributes_.back().first, row.attributes_.size() - 1);
    }
    return row;
}

} // namespace orv
