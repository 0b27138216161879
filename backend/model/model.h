#pragma once
// orv::model: one row of a table. An integer id plus named text attributes.
//
// Rows cross threads only as copies: a table hands out copies and takes rows
// in. The attribute `id` mirrors the id as decimal text; the constructor with
// an id and table insertion write it. A row made with the default constructor
// has id 0 and no attributes at all: that is a new row, which the transactor
// inserts (it gets the table's next id) instead of merging it into row 0.
//
// Attributes keep the order in which they were first set. Nothing relies on
// that order, but it makes the configuration file and the JSON answers stable
// from one save to the next, and a handful of attributes per row are found
// faster by a scan than by hashing.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orv {

class model {
public:
    using attribute = std::pair<std::string, std::string>;
    using attribute_list = std::vector<attribute>;

    // A new row: id 0 and no attributes, not even `id`.
    model() = default;
    // A row with this id and the attribute `id` set to its unsigned decimal text.
    explicit model(int id);

    // 0 means "no number yet"; inserting the row into a table gives it one.
    int id = 0;

    bool has(std::string_view name) const { return find(name) != nullptr; }
    // Present and equal to `text` byte for byte.
    bool equals(std::string_view name, std::string_view text) const;
    // Removes the attribute; answers how many were removed (0 or 1).
    std::size_t erase(std::string_view name);

    // Throws std::out_of_range when the attribute is missing.
    const std::string &get_string(std::string_view name) const;
    std::string get_string_or(std::string_view name, std::string fallback) const;

    // boost::lexical_cast of the whole text: get<bool> accepts "1" and "0"
    // only ("true" throws), get<int>(" 5") throws. Missing attribute:
    // std::out_of_range; a text that does not convert: boost::bad_lexical_cast.
    // Defined for bool, int, unsigned, long, unsigned long, long long, float
    // and double.
    template <typename T> T get(std::string_view name) const;
    // get<float> when present (a present text that does not convert still
    // throws), else the fallback.
    float get_float_or(std::string_view name, float fallback) const;

    void set(std::string_view name, std::string text);
    void set(std::string_view name, const char *text) { set(name, std::string(text)); }
    void set(std::string_view name, std::string_view text) { set(name, std::string(text)); }
    // Numbers as std::to_string writes them: float and double with "%f"
    // (17.8f gives "17.799999", 17.8 gives "17.800000"); bool as "1" or "0".
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char>) void set(std::string_view name,
                                                                           T value) {
        if constexpr (std::is_same_v<T, bool>)
            set(name, std::string(value ? "1" : "0"));
        else
            set(name, std::to_string(value));
    }

    // Copies every attribute of `other` except `id` into this row, replacing
    // those of the same name.
    void assign_attributes(const model &other);

    // Merges `incoming` into this stored row: every incoming attribute is
    // copied (names that were absent or whose text differed are appended to
    // `changed`, each once), then the domain rules run: the minimum drive
    // level and the gain/sensitivity pair. The rules may throw
    // boost::bad_lexical_cast when a value they read does not convert; the
    // copy has been made by then. Merging a row with itself applies the rules
    // only. (Defined in merge_rules.cpp.)
    void merge(const model &incoming, std::vector<std::string> *changed = nullptr);

    const attribute_list &attributes() const { return attributes_; }
    std::size_t size() const { return attributes_.size(); }
    // For loaders that already hold the texts: appends without looking for an
    // existing attribute of the same name; the caller guarantees there is none.
    void append_unchecked(std::string name, std::string text) {
        attributes_.emplace_back(std::move(name), std::move(text));
    }
    void reserve(std::size_t n) { attributes_.reserve(n); }

    const std::string *find(std::string_view name) const;

    // A row's attributes from a list whose names may repeat: a repeated name
    // keeps its first place and takes the later text. Linear in the list.
    static model from_attributes(int id, attribute_list list);

private:
    std::string *find_mutable(std::string_view name);
    // Copies every attribute of `from` (except `id` when asked), listing the
    // names whose text was new or different. Linear even for rows with
    // thousands of attributes (a body from outside can carry that many).
    void copy_attributes(const model &from, std::vector<std::string> *changed, bool skip_id);

    attribute_list attributes_;
};

} // namespace orv
