#pragma once
// The first administrator of a new installation.

#include <string>
#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// Creates the administrator only while the users table is empty: a user with a new
// version 4 UUID, the given name and hash, display name "Administrator" (and legacy role
// 'Admin' while the users table has that column), with access to company "default" and
// membership of its system group `Admin` when that group exists. The check and all
// inserts run in one transaction: either the administrator exists with its links or
// nothing was written. Succeeds without writing when any user exists.
Result<void> ensure_admin_user(Pool& pool, std::string_view username, std::string_view password_hash);

// Whether any user exists (a cheap read, to spare hashing a password that would not be used).
Result<bool> any_user_exists(Pool& pool);

// Whether the users table still carries the legacy role column (an unreadable table
// description counts as "no").
bool users_have_role_column(SQLite::Database& db);

// A new random version 4 UUID in hyphenated lower-case form (36 characters).
std::string new_uuid_v4();

}  // namespace vorandel::storage
