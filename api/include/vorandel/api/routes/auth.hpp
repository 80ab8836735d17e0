/*
 * Builds the authentication routes as a Router of their own, returned by value for nesting.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_auth_router();

}  // namespace vorandel::api
