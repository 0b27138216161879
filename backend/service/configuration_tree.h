#pragma once
// The tables as the configuration file's tree, and back.
//
// <configuration><frames><frame><id>3</id><name>amp</name>...</frame>...</frames>...
// One element per table that holds rows, named after the table; one element
// per row, named after the table less its last letter; one element per
// attribute. Tables without rows leave no element.
#include "backend/model/generic_model.h"
#include "backend/model/model.h"
#include "backend/model/xml_files.h"

#include <vector>

namespace orv {

// Rows read for each table, in the order the tables were given.
using table_rows = std::vector<std::vector<model>>;

// Each table is read under its own shared lock, one after the other.
xml_tree configuration_tree(const std::vector<generic_model*>& tables);

// The rows of every table, each merged with itself (minimum drive level,
// sensitivity from gain). A table without an element gets no rows; reading a
// table stops at its first row without `id`. Throws invalid_model_id for an
// id that is not a decimal number up to 2147483647 and duplicate_model_id
// for an id given twice in one table, before any table is touched.
table_rows read_configuration_tree(const xml_tree& tree, const std::vector<generic_model*>& tables);

} // namespace orv
