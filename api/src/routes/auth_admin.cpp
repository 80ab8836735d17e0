/*
 * Adds the routes for users, API keys, password resets and invitations to a router that the caller
 * owns, keeping the routes already on it. The paths are fixed text without an id segment, so a
 * handler has to find its user or key elsewhere in the request.
 */
#include "vorandel/api/routes/auth_admin.hpp"

#include "vorandel/api/auth_admin/handlers.hpp"

namespace vorandel::api {

void add_user_admin_routes(Router& router) {
    using namespace auth_admin;
    router.get("/users", list_users);
    router.post("/users", create_user);
    router.put("/users/update", update_user);
    router.put("/users/groups", set_user_groups);
    router.del("/users/delete", delete_user);
    router.put("/users/password", set_user_password);
    router.put("/users/reset-password", reset_user_password);
    router.put("/users/companies", set_user_companies);
    router.get("/api-keys", list_api_keys);
    router.post("/api-keys", create_api_key);
    router.del("/api-keys/revoke", revoke_api_key);
    router.post("/forgot-password", request_password_reset);
    router.post("/reset-password-token", reset_password_with_code);
    router.post("/invite-client", invite_client);
    router.post("/accept-invite", accept_invite);
    router.get("/invite-info", get_invite_info);
}

}  // namespace vorandel::api
