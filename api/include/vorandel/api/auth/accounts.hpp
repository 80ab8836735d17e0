#pragma once
// The user and session records as the sign-in routes read and write them: group names
// and company links of a user, the lifetime of a new session, and the small reply
// pieces that login, auto-login and the second-factor login share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Column;
}

namespace vorandel::api::auth {

// Locale of users whose own locale cannot be read.
inline constexpr std::string_view kDefaultLocale = "nl-NL";
// Hours a session lasts when the setting is missing or not a whole number.
inline constexpr std::int64_t kDefaultSessionHours = 24;
// Wrong passwords in a row that lock an account, and for how long.
inline constexpr std::int32_t kLockoutThreshold = 5;
inline constexpr std::int64_t kLockoutSeconds = 900;
// Company of the audit entries of the sign-in routes.
inline constexpr std::string_view kAuditCompany = "system";

// The distinct names of the user's groups over every company, sorted by name; empty when
// the lookup fails.
std::vector<std::string> user_group_names(const storage::PoolHandle& pool, std::string_view user_id);

// The company ids of the user's `user_companies` rows, in the order the database gives them.
Result<std::vector<std::string>> user_company_ids(const storage::PoolHandle& pool, std::string_view user_id);

// All rows of `users`, active or not.
Result<std::int64_t> count_users(const storage::PoolHandle& pool);

// The setting text read as an optionally signed decimal 64-bit integer with nothing
// around it; anything else gives 24.
std::int64_t parse_session_hours(std::string_view text);

// The RFC 3339 end of a session that starts at `now` and lasts `hours` hours. Fails
// (Internal) when that moment lies outside the range the clock can represent, rather
// than storing a wrong expiry.
Result<std::string> session_expiry(SysTime now, std::int64_t hours);

// The end of a session created now, with `session_duration_hours` of company "default".
Result<std::string> new_session_expiry(const storage::PoolHandle& pool);

// Stores a session row.
Result<void> insert_session(const storage::PoolHandle& pool, std::string_view session_id, std::string_view user_id,
                            std::string_view expires_at, bool verified);

// A column read as a flag: integer 1 (or any non-zero integer) is true; anything that is
// no integer counts as `fallback`.
bool column_flag(const SQLite::Column& column, bool fallback);
// A column read as text, or the fallback when it is no text.
std::string column_text(const SQLite::Column& column, std::string_view fallback = {});

// A signed-in user as the sign-in replies show it.
struct SignedInUser {
    std::string id;
    std::string username;
    std::string display_name;
    std::vector<std::string> groups;
    std::vector<std::string> companies;
    std::optional<std::string> locale;  // left out of the reply when absent
};

// {"status":"ok","session_id":...,"user":{id, username, display_name, groups, companies[, locale]}}
Response signed_in_reply(std::string_view session_id, const SignedInUser& user);

// The user of a live session of an active user (expires_at later than now); the
// session's second-factor state is not looked at. Fails with AuthFailed
// "error.auth.no_session" without a token and "error.auth.invalid_session" without
// such a session.
struct SessionOwner {
    std::string token;
    std::string user_id;
    std::string username;
};
Result<SessionOwner> live_session_owner(const storage::PoolHandle& pool, const Headers& headers);

// The stored password hash of a user; a Storage error when the user row is missing.
Result<std::string> stored_password_hash(const storage::PoolHandle& pool, const std::string& user_id);

}  // namespace vorandel::api::auth
