#pragma once
// Column encodings shared by every store area: how values are bound into statements
// and read back from rows (by column name, never by position).

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::storage::columns {

// ---- binding (parameters are numbered from 1) ----
void bind_text(SQLite::Statement& q, int index, std::string_view value);
void bind_opt_text(SQLite::Statement& q, int index, const std::optional<std::string_view>& value);
void bind_decimal(SQLite::Statement& q, int index, const Decimal& value);        // plain text, scale kept
void bind_opt_decimal(SQLite::Statement& q, int index, const std::optional<Decimal>& value);
void bind_date(SQLite::Statement& q, int index, const Date& value);              // "%Y-%m-%d"
void bind_opt_date(SQLite::Statement& q, int index, const std::optional<Date>& value);
void bind_opt_int64(SQLite::Statement& q, int index, const std::optional<std::int64_t>& value);

// ---- reading a row by column name ----
// Index of a named column of the current row, or nullopt when the row has no such column.
std::optional<int> column_index(const SQLite::Statement& q, const char* name);

// Strict reads: the column must exist (a missing column is a Storage error naming it).
Result<std::string> text(const SQLite::Statement& q, const char* name);
Result<std::optional<std::string>> opt_text(const SQLite::Statement& q, const char* name);  // NULL -> nullopt
Result<std::int64_t> int64(const SQLite::Statement& q, const char* name);
// A required decimal; a text that does not parse is Storage(prefix + parser's description).
Result<Decimal> decimal(const SQLite::Statement& q, const char* name, std::string_view error_prefix);
// A required date; a text that does not parse is Storage(prefix + parser's description).
Result<Date> date(const SQLite::Statement& q, const char* name, std::string_view error_prefix);
Result<std::optional<Date>> opt_date(const SQLite::Statement& q, const char* name, std::string_view error_prefix);

// Tolerant reads: a missing column, NULL, or a value of the wrong kind gives nullopt.
std::optional<std::string> tolerant_text(const SQLite::Statement& q, const char* name);
std::optional<Decimal> tolerant_decimal(const SQLite::Statement& q, const char* name);
std::optional<std::int64_t> tolerant_int64(const SQLite::Statement& q, const char* name);

}  // namespace vorandel::storage::columns
