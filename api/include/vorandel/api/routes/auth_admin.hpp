/*
 * Adds the user administration routes to the caller's Router instead of returning a new one, so
 * they share its prefix.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

void add_user_admin_routes(Router& router);

}  // namespace vorandel::api
