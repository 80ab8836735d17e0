/*
 * Builds the routes for coa templates as a Router that the caller nests.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_coa_templates_router();

}  // namespace vorandel::api
