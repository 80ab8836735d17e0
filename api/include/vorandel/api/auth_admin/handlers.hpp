#pragma once
// The handlers of the account administration under /api/v1/auth: users, their groups
// and companies, administrator password changes, API keys, password reset codes and
// client invitations.

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::auth_admin {

// GET /users, POST /users, PUT /users/update, DELETE /users/delete
Result<Response> list_users(AppState& state, Request& request);
Result<Response> create_user(AppState& state, Request& request);
Result<Response> update_user(AppState& state, Request& request);
Result<Response> delete_user(AppState& state, Request& request);

// PUT /users/groups, PUT /users/companies
Result<Response> set_user_groups(AppState& state, Request& request);
Result<Response> set_user_companies(AppState& state, Request& request);

// PUT /users/reset-password, PUT /users/password
Result<Response> reset_user_password(AppState& state, Request& request);
Result<Response> set_user_password(AppState& state, Request& request);

// GET /api-keys, POST /api-keys, DELETE /api-keys/revoke
Result<Response> list_api_keys(AppState& state, Request& request);
Result<Response> create_api_key(AppState& state, Request& request);
Result<Response> revoke_api_key(AppState& state, Request& request);

// POST /forgot-password, POST /reset-password-token (public)
Result<Response> request_password_reset(AppState& state, Request& request);
Result<Response> reset_password_with_code(AppState& state, Request& request);

// POST /invite-client; GET /invite-info and POST /accept-invite (public)
Result<Response> invite_client(AppState& state, Request& request);
Result<Response> get_invite_info(AppState& state, Request& request);
Result<Response> accept_invite(AppState& state, Request& request);

}  // namespace vorandel::api::auth_admin
