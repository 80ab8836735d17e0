/*
 * Builds one router for sign-in, session, first-setup, own-account and TOTP calls, binding each
 * path to a function in the auth namespace; no request is handled here. Admin routes are then
 * added to the same router, so both sets of paths share whatever prefix it is mounted under.
 */
#include "vorandel/api/routes/auth.hpp"

#include "vorandel/api/auth/handlers.hpp"
#include "vorandel/api/routes/auth_admin.hpp"

namespace vorandel::api {

Router build_auth_router() {
    Router router;
    router.post("/login", auth::login);
    router.post("/logout", auth::logout);
    router.get("/me", auth::check_session);
    router.get("/check", auth::check_session);
    router.get("/mode", auth::mode);
    router.post("/auto-login", auth::auto_login);
    router.get("/needs-setup", auth::needs_setup);
    router.post("/setup", auth::setup);
    router.put("/change-own-password", auth::change_own_password);
    router.put("/change-own-locale", auth::change_own_locale);
    router.post("/totp/setup", auth::totp_setup);
    router.post("/totp/verify", auth::totp_verify);
    router.post("/totp/disable", auth::totp_disable);
    router.post("/totp/login", auth::totp_login);
    // User administration, API keys, password-reset codes and client invitations.
    add_user_admin_routes(router);
    return router;
}

}  // namespace vorandel::api
