#pragma once
// Test support: database files as earlier builds left them, for the tests of a start on
// books of an earlier version.

#include <filesystem>
#include <string_view>

namespace vorandel::test_support {

// Writes a new database file the way a build whose newest migration script was `last`
// ("067") left it: every embedded script up to and including that one, statement by
// statement, with the schema version `user_version` (builds before the version was kept
// left 0). The file is closed with its log folded in, so it stands alone. Throws when a
// statement fails otherwise than an earlier build passed over.
void write_older_schema(const std::filesystem::path& file, std::string_view last, int user_version = 0);

// Books as a build of script 067 left them: three companies ("default", "acme", "beta"),
// each with 155 relations, `bookings_per_company` sales invoices of two lines (debtor line
// to a relation with its invoice number, revenue line), a staged bank line of "default",
// a user and a setting. Version 0.
void write_older_books(const std::filesystem::path& file, int bookings_per_company);

}  // namespace vorandel::test_support
