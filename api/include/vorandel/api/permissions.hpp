#pragma once
// Who is calling, and what they may do: the session lookups behind the request
// headers, a user's permission keys per company, the administrator tests and the
// gates that handlers call after the company guard has fixed the company.
//
// Every lookup refuses when it cannot read what it needs: a failed query counts as
// "no session", "not an administrator", "no permission keys" or "no company access".
// Gate refusals are Validation errors ("error.unauthorized", "error.permission_denied"),
// answered with status 400 by the error mapping.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api {

// The company of system-wide administration: members of its `Admin` group administer
// every company; members of another company's `Admin` group administer that company only.
inline constexpr std::string_view kSystemCompany = "default";
inline constexpr std::string_view kAdminGroup = "Admin";

// Headers that only the authentication middleware sets, for requests it admitted by an
// API key. Any client-sent copy is removed before the middleware decides.
inline constexpr std::string_view kKeyCompanyHeader = "x-vorandel-key-company";
inline constexpr std::string_view kKeyUserHeader = "x-vorandel-key-user";

// The bearer token after "Bearer " (capital B, one blank) when `authorization` is usable
// and non-empty and begins so; the token may be empty. Otherwise the whole usable
// `x-session-id` value. Otherwise nullopt.
std::optional<std::string> session_token_from_headers(const Headers& headers);

// True when the request presents an API key: a usable `authorization` of "Bearer "
// followed by a non-empty token. Such a request is judged by its key alone; any
// `x-session-id` it also carries was never checked and never names the caller.
bool is_api_key_request(const Headers& headers);

// The user of the request's session: the usable `x-session-id` names a session that has
// not expired, has passed the second factor and belongs to an active user. None for
// API-key requests, for a missing or unusable header and when the lookup fails.
std::optional<std::string> session_user_id(const storage::PoolHandle& pool, const Headers& headers);

// The user of an API-key request as the authentication middleware recorded it; none
// when it recorded none.
std::optional<std::string> api_key_user(const Headers& headers);

// The user a request acts as: for an API-key request the key's user as the
// authentication middleware recorded it, otherwise the session's user.
std::optional<std::string> request_user_id(const storage::PoolHandle& pool, const Headers& headers);

// The distinct permission keys the user holds through group grants in the company.
// A failed query gives the empty set.
std::set<std::string> load_user_permission_keys(const storage::PoolHandle& pool, std::string_view company_id,
                                                std::string_view user_id);
// Exact key membership (no wildcards, case-sensitive).
bool user_has_permission(const storage::PoolHandle& pool, std::string_view company_id, std::string_view user_id,
                         std::string_view permission_key);

// System-wide administrator: member of the `Admin` group of company "default".
// False when the query fails.
bool user_is_admin(const storage::PoolHandle& pool, std::string_view user_id);
// Administrator of one company: member of that company's `Admin` group (or a
// system-wide administrator). False when the query fails.
bool is_company_admin(const storage::PoolHandle& pool, std::string_view user_id, std::string_view company_id);

// The last-administrator test on the caller's connection (inside its transaction, so the
// test and the change it guards are one step): true when the user is a member of the
// `Admin` group of company "default" and no other active user is. Every road that can
// take a user's administrator standing away (deactivation, deletion, the user's groups,
// the group's membership) asks it. A failing query throws.
bool is_last_admin(SQLite::Database& db, std::string_view user_id);

// Whether the user may work on the company: a system-wide administrator or the company's
// administrator may; otherwise the company must be among the user's `user_companies`
// rows. A user without any rows reaches no company at all ("default" included). All
// comparisons exact. An error when the company list cannot be read. The authentication
// middleware, the company guard and the membership gate all decide by this one rule.
Result<bool> user_may_access_company(const storage::PoolHandle& pool, std::string_view user_id,
                                     std::string_view company_id);

// The same decision with its reason: whether the user administers the company (the
// administrator test failing counts as "no"), and whether the user may access it.
struct CompanyAccess {
    bool admin = false;
    bool allowed = false;
};
Result<CompanyAccess> company_access(const storage::PoolHandle& pool, std::string_view user_id,
                                     std::string_view company_id);

// Permission gate: passes at once in single-user mode; else needs a session user
// ("error.unauthorized") who administers the company or holds the key in it
// ("error.permission_denied"). It does not check that the company exists.
Result<void> require_company_permission(const AppState& state, const Headers& headers, std::string_view company_id,
                                        std::string_view permission_key);
Result<void> require_company_permission(const AppState& state, const Request& request, std::string_view company_id,
                                        std::string_view permission_key);

// Membership gate: passes at once in single-user mode; else needs a session user
// ("error.unauthorized") who may access the company (`user_may_access_company`;
// "error.permission_denied" otherwise, also when the company list cannot be read).
Result<void> require_company_member(const AppState& state, const Headers& headers, std::string_view company_id);
Result<void> require_company_member(const AppState& state, const Request& request, std::string_view company_id);

// System-wide gate: needs a session user ("error.unauthorized") holding the key in
// company "default" ("error.permission_denied"); returns the user id.
Result<std::string> require_global_permission(const AppState& state, const Headers& headers,
                                              std::string_view permission_key);
Result<std::string> require_global_permission(const AppState& state, const Request& request,
                                              std::string_view permission_key);

// Read-only user: among the names of the user's groups (in any company) is "Readonly"
// and none of "Admin", "Boekhouder" and "Api". True when the groups cannot be read, so
// that a failed lookup never lets a write through.
bool is_read_only_user(const storage::PoolHandle& pool, std::string_view user_id);

// The API paths that need no credentials (the sign-in and set-up steps, the single
// sign-on entry points, the version and the bank consent callback). Checked against the
// decoded path, the one the router dispatches on.
bool is_public_api_path(std::string_view path);

// The Dutch description of a system group (`Admin`, `Boekhouder`, `Readonly`, `Api`,
// `Klant`, exact case); empty for any other name.
std::string_view system_group_description(std::string_view group_name);

// The address of the calling client, for sign-in rate limits and records. Forwarding
// headers are believed only when the direct peer is a loopback address (a reverse proxy
// on this host): then the last entry of `x-forwarded-for` (the one our proxy appended),
// else `x-real-ip`, each trimmed. Otherwise, and when neither helps, the socket's peer
// address; "unknown" when even that is missing.
std::string client_address(const Request& request);
// Whether an address text is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool is_loopback_address(std::string_view address);

}  // namespace vorandel::api
