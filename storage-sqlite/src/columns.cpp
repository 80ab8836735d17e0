/*
 * Moves values between C++ types and SQLite statements: the bind functions write parameters by
 * position, the readers fetch columns of the current row by name. Decimals and dates travel as
 * text, formatted on binding and parsed again on reading. The plain and opt_ readers report a
 * missing column or unparsable text as a storage error, and the opt_ ones give an empty optional
 * for NULL. The tolerant_ readers return an empty optional in all these cases. A reader needs a
 * statement that has been stepped to a row.
 */
#include "columns.hpp"

#include <sqlite3.h>

#include <cstring>

namespace vorandel::storage::columns {

void bind_text(SQLite::Statement& q, int index, std::string_view value) { q.bind(index, std::string(value)); }

void bind_opt_text(SQLite::Statement& q, int index, const std::optional<std::string_view>& value) {
    if (value) {
        bind_text(q, index, *value);
    } else {
        // NULL is bound explicitly because SQLite keeps bindings across a reset; on a reused
        // statement, skipping this would leave the previous value in place.
        q.bind(index);
    }
}

// Bound as text and not as a double, so no binary rounding happens on the way in.
void bind_decimal(SQLite::Statement& q, int index, const Decimal& value) { q.bind(index, value.to_string()); }

void bind_opt_decimal(SQLite::Statement& q, int index, const std::optional<Decimal>& value) {
    if (value) {
        q.bind(index, value->to_string());
    } else {
        q.bind(index);
    }
}

void bind_date(SQLite::Statement& q, int index, const Date& value) { q.bind(index, format_date(value)); }

void bind_opt_date(SQLite::Statement& q, int index, const std::optional<Date>& value) {
    if (value) {
        q.bind(index, format_date(*value));
    } else {
        q.bind(index);
    }
}

void bind_opt_int64(SQLite::Statement& q, int index, const std::optional<std::int64_t>& value) {
    if (value) {
        q.bind(index, static_cast<int64_t>(*value));
    } else {
        q.bind(index);
    }
}

// Called for every column of every row decoded by name: compared with strcmp, which
// stops at the first differing character, where most names already differ.
std::optional<int> column_index(const SQLite::Statement& q, const char* name) {
    const int n = q.getColumnCount();
    for (int i = 0; i < n; ++i) {
        // Case counts, and the leftmost match wins: if a join yields two columns called "id", the
        // second is out of reach unless the query gives it an alias.
        if (std::strcmp(q.getColumnName(i), name) == 0) return i;
    }
    return std::nullopt;
}

namespace {
CoreError missing_column(const char* name) {
    return CoreError::storage(std::string("no column found for name: ") + name);
}
}  // namespace

// NULL comes back as an empty string; opt_text tells the two apart.
Result<std::string> text(const SQLite::Statement& q, const char* name) {
    auto i = column_index(q, name);
    if (!i) return std::unexpected(missing_column(name));
    return q.getColumn(*i).getString();
}

Result<std::optional<std::string>> opt_text(const SQLite::Statement& q, const char* name) {
    auto i = column_index(q, name);
    if (!i) return std::unexpected(missing_column(name));
    const auto col = q.getColumn(*i);
    if (col.isNull()) return std::optional<std::string>{};
    return std::optional<std::string>(col.getString());
}

// SQLite converts what it finds: NULL reads as 0 and the text '12abc' as 12, without an error.
Result<std::int64_t> int64(const SQLite::Statement& q, const char* name) {
    auto i = column_index(q, name);
    if (!i) return std::unexpected(missing_column(name));
    return q.getColumn(*i).getInt64();
}

// The prefix goes before parse errors only; a missing column is reported without it.
Result<Decimal> decimal(const SQLite::Statement& q, const char* name, std::string_view error_prefix) {
    auto t = text(q, name);
    if (!t) return std::unexpected(t.error());
    auto d = Decimal::parse(*t);
    if (!d) return std::unexpected(CoreError::storage(std::string(error_prefix) + d.error().message));
    return *d;
}

Result<Date> date(const SQLite::Statement& q, const char* name, std::string_view error_prefix) {
    auto t = text(q, name);
    if (!t) return std::unexpected(t.error());
    if (auto d = parse_date(*t)) return *d;
    return std::unexpected(CoreError::storage(std::string(error_prefix) + date_fault(*t)));
}

Result<std::optional<Date>> opt_date(const SQLite::Statement& q, const char* name, std::string_view error_prefix) {
    auto t = opt_text(q, name);
    if (!t) return std::unexpected(t.error());
    // The outer result holds failure, the inner optional NULL. Only NULL gives an empty date; text
    // that does not parse is an error.
    if (!*t) return std::optional<Date>{};
    if (auto d = parse_date(**t)) return std::optional<Date>(*d);
    return std::unexpected(CoreError::storage(std::string(error_prefix) + date_fault(**t)));
}

std::optional<std::string> tolerant_text(const SQLite::Statement& q, const char* name) {
    auto i = column_index(q, name);
    if (!i) return std::nullopt;
    const auto col = q.getColumn(*i);
    // Checks the type of the stored value, so an integer 5 is not turned into "5". For
    // tolerant_decimal this means that a number stored as REAL or INTEGER gives nothing.
    if (col.getType() != SQLITE_TEXT) return std::nullopt;
    return col.getString();
}

std::optional<Decimal> tolerant_decimal(const SQLite::Statement& q, const char* name) {
    auto t = tolerant_text(q, name);
    if (!t) return std::nullopt;
    auto d = Decimal::parse(*t);
    if (!d) return std::nullopt;
    return *d;
}

std::optional<std::int64_t> tolerant_int64(const SQLite::Statement& q, const char* name) {
    auto i = column_index(q, name);
    if (!i) return std::nullopt;
    const auto col = q.getColumn(*i);
    // Text '42' gives nothing here, while int64 would read it as 42.
    if (col.getType() != SQLITE_INTEGER) return std::nullopt;
    return col.getInt64();
}

}  // namespace vorandel::storage::columns
