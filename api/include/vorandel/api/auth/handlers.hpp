#pragma once
// The sign-in routes under /api/v1/auth: login, session check and logout, the mode and
// single-user auto-login, first-run setup, the second factor, and a user's own password
// and language.

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::auth {

Result<Response> login(AppState& state, Request& request);
Result<Response> logout(AppState& state, Request& request);
Result<Response> check_session(AppState& state, Request& request);  // /me and /check

Result<Response> mode(AppState& state, Request& request);
Result<Response> auto_login(AppState& state, Request& request);

Result<Response> needs_setup(AppState& state, Request& request);
Result<Response> setup(AppState& state, Request& request);

Result<Response> totp_setup(AppState& state, Request& request);
Result<Response> totp_verify(AppState& state, Request& request);
Result<Response> totp_disable(AppState& state, Request& request);
Result<Response> totp_login(AppState& state, Request& request);

Result<Response> change_own_password(AppState& state, Request& request);
Result<Response> change_own_locale(AppState& state, Request& request);

}  // namespace vorandel::api::auth
