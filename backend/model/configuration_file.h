#pragma once
// The configuration file: the tables written as one XML text, and read back.
//
// Form, byte for byte: the declaration line `<?xml version="1.0"
// encoding="utf-8"?>` and a line end, then `<configuration>` holding one
// element per table that has rows, in table order, except `requests` (and
// `logins`, which is not a table of the list). A table element holds one
// element per row, named after the table less its last letter (`frame`,
// `setting`, `project_dirt`); a row element holds one element per attribute,
// `id` included. No white space, line breaks or XML attributes anywhere.
// With no rows at all the file is the declaration line alone.
//
// Reading trims every text and collapses inner runs of white space to one
// blank. The rows of a table are all children of the first
// `configuration.<table>` element whatever their names; a row without an
// `id` ends its table (the rows before it are kept, and the table is named
// in configuration_rows::cut_short so that the caller keeps a copy of the
// file before it can be saved over).
#include "backend/model/generic_model.h"
#include "backend/model/model.h"
#include "backend/model/xml_files.h"
#include "common/atomic_file.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orv {

// The table that is never written: requests live only as long as the run.
inline constexpr const char *unsaved_table = "requests";

// ---- writing ----

// Appends one element per row of `table` under the dotted `path` (made on
// first use; nothing is made for a table without rows). An attribute that XML
// cannot carry (attribute_name_is_valid, attribute_value_is_valid) is left
// out and logged rather than spoiling the whole file: every save is
// well-formed XML.
void store_models(const generic_model &table, const std::string &path, xml_tree &tree);

// The configuration tree of the tables, in order. Each table is read at one
// moment under its own shared lock.
xml_tree configuration_tree(const std::vector<const generic_model *> &tables);
// configuration_tree written with xml_text.
std::string configuration_text(const std::vector<const generic_model *> &tables);
// Writes the configuration text over `path` atomically; false when it could
// not be written (the previous file is then unchanged).
bool save_configuration_file(const std::string &path,
                             const std::vector<const generic_model *> &tables,
                             durability mode = durability::synced);

// The same for a table list as the service object keeps it.
std::string configuration_text(const std::vector<generic_model *> &tables);
bool save_configuration_file(const std::string &path, const std::vector<generic_model *> &tables,
                             durability mode = durability::synced);

// ---- reading ----

// A configuration that must not be loaded: it is empty, holds NUL bytes, does
// not parse, nests too deeply, has a root other than one `configuration`
// element, or holds an id that is not a number from 0 to 2147483647 or is
// given twice in one table. Loading it would lose rows, so the caller keeps
// the file aside instead.
class invalid_configuration : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends one row per child of the node at `path` (none when there is no such
// node): id from the child's `id`, attributes from all its children, then the
// row merged with itself (minimum drive level, sensitivity from gain). A
// row whose rule values do not convert is kept as read, and logged. Comment
// and XML-attribute nodes are not rows. Throws invalid_configuration for a
// bad or repeated id.
void load_models(const xml_tree &tree, const std::string &path, std::vector<model> &rows);

// The rows of each named table, in the order of `table_names` (`requests`
// gets no rows); a table without an element gets none.
struct configuration_rows {
    std::vector<std::string> table_names;
    std::vector<std::vector<model>> rows;
    // Tables whose reading a row without id ended: the rows after it are
    // not in `rows`.
    std::vector<std::string> cut_short;
};

// Throws invalid_configuration (with the parser's message) for a text that
// must not be loaded; nothing is half-read.
configuration_rows read_configuration_text(std::string text,
                                           const std::vector<std::string> &table_names);
// The same for a file; a file that cannot be read throws std::system_error.
configuration_rows read_configuration_file(const std::string &path,
                                           const std::vector<std::string> &table_names);

// The same, naming the tables by a table list as the service object keeps it
// (rows[i] belongs to tables[i]).
configuration_rows read_configuration_text(std::string text,
                                           const std::vector<generic_model *> &tables);
configuration_rows read_configuration_file(const std::string &path,
                                           const std::vector<generic_model *> &tables);

// The substring check of an imported configuration text: it holds
// "<configuration", "<settings" and "/configuration>", first occurrences in
// that order.
bool looks_like_configuration(const std::string &text);

// Moves a configuration that must not be loaded out of the way, as
// "<path>.broken-<YYYYmmddTHHMMSS>", and logs it. Answers the new name, or ""
// when it could not be moved.
std::string move_aside_broken_file(const std::string &path);
// Copies a configuration that loads only in part to the same kind of name,
// leaving it in place, and logs it. Answers the copy's name, or "".
std::string copy_aside_incomplete_file(const std::string &path);

} // namespace orv
