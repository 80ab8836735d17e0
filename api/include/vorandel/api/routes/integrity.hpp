/*
 * Builds the integrity routes as a Router, separate from the one that it is nested into.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_integrity_router();

}  // namespace vorandel::api
