#pragma once
// Opening the database from its URL and bringing its schema up to date.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// The database file named by a URL "sqlite:<path>". Returns an error for any other form.
// "sqlite://<path>" names <path>; a query part ("?mode=rwc") is ignored.
Result<std::string> database_file_from_url(std::string_view url);

// Opens the pool on the database URL, creating the file when missing, and opens
// its first connection.
Result<PoolHandle> open_database(std::string_view url);

// Cuts one migration script into its statements: comment lines dropped, a trigger
// body kept whole up to its "END;" line, other statements ending at a line whose
// last non-blank character is ";".
std::vector<std::string> split_sql_statements(std::string_view script);

// Whether a database error text means that the statement's effect is already in place.
bool is_already_applied_error(std::string_view message);

// Runs every statement of every embedded migration script, in order, each on its own
// in autocommit mode. A statement whose error means its effect is already in place
// ("duplicate column name", "no such column", ...) is passed over with a debug line; any
// other failure (a full disk, an I/O error, a read-only file) is logged and ends the run
// there with an error naming the script, the database's error and the statement, and the
// schema version stays as it was, so the next run repeats every statement. ANALYZE
// refreshes the planner statistics of the tables whose statistics are missing or no
// longer fit (a new index, a table that more than doubled or halved), not of every table.
// Ends with the trigger check and records the number of the newest script in the
// database's user_version. A database whose recorded version is above that number (made
// by a later build) is refused before any script runs.
[[nodiscard]] Result<void> migrate(Pool& pool);

// The refusal of a database made by a later build: both schema versions, in Dutch.
std::string newer_schema_text(int recorded, int newest);

// The length of a database file's header.
inline constexpr std::size_t kDatabaseHeaderSize = 100;

// The schema version (user_version, bytes 60 to 63) in the first bytes of a database
// image; none when they are no database header.
std::optional<int> header_schema_version(std::string_view header);

// The schema version recorded in a database file (its user_version), read so that the file
// is left as it is and nothing is made beside it (from the header, or through a log left
// beside it on a read-only connection); nullopt when there is no file or it is no database.
std::optional<int> recorded_schema_version(const std::filesystem::path& file);

// The number of the newest embedded migration script ("080" gives 80): the schema version
// a database has once this build has started on it, kept in PRAGMA user_version.
int newest_migration_number();

}  // namespace vorandel::storage
