#pragma once
// The gate of the account administration: a live, verified session of an active user
// who holds one permission key through a group of company "default".

#include <string>
#include <string_view>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::auth_admin {

// Sessions only: the token is the one session_token_from_headers() gives (the bearer
// token first, else x-session-id), so an API key is looked up as a session id and never
// passes. Refusals: AuthFailed "error.auth.no_session" (no token), AuthFailed
// "error.auth.invalid_session" (no live, verified session of an active user), AccessDenied
// "error.access_denied.admin_only" (the key is not held in company "default", also when
// the key set cannot be read); a failed session query is a Storage error. Returns the
// session's user id.
Result<std::string> require_admin_session(const AppState& state, const Headers& headers,
                                          std::string_view permission_key);

// Whether the user holds the permission key through a group of company "default".
bool holds_global_permission(const AppState& state, std::string_view user_id, std::string_view permission_key);

}  // namespace vorandel::api::auth_admin
