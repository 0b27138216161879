#pragma once
// The exceptions of rows and tables. All derive from std::exception and carry
// no data; callers at the web boundary map them to HTTP answers.
#include <exception>

namespace orv {

// No row has the id, or no row matches an attribute search.
class model_not_found : public std::exception {
public:
    const char *what() const noexcept override { return "Model not found"; }
};

// No table has the name.
class generic_model_not_found : public std::exception {
public:
    const char *what() const noexcept override { return "generic model not found"; }
};

// A row carries an id that is already present in the table. Two rows with
// one id would make the older one unreachable by id while it is still listed
// and saved, so insertion refuses it (the web layer answers 409).
class duplicate_model_id : public std::exception {
public:
    const char *what() const noexcept override { return "Model id already exists"; }
};

// A row id outside 1..2147483647 (0 is "no id yet" and is numbered instead),
// or a table whose numbering has run past that range.
class invalid_model_id : public std::exception {
public:
    const char *what() const noexcept override { return "Invalid model id"; }
};

} // namespace orv
