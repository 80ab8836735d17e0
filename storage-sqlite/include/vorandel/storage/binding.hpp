#pragma once
// Binding a value that may be absent: an absent value is SQL NULL.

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

}  // namespace vorandel::storage
