/*
 * Builds the OAuth routes as a Router of their own, apart from those of build_auth_router().
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_oauth_router();

}  // namespace vorandel::api
