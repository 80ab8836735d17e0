/*
 * Builds the group routes as a Router, mounted by passing it to nest().
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_groups_router();

}  // namespace vorandel::api
