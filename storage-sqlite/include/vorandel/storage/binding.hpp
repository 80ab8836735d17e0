#pragma once
// Binding and reading a value that may be absent: an absent value is SQL NULL.

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>

namespace vorandel::storage {

inline void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

// The text of a column; none when it is NULL.
inline std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// The text of a column; empty when it is NULL.
inline std::string text_or_empty(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

}  // namespace vorandel::storage
