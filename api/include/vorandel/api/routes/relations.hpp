/*
 * Builds the relation routes as a Router that answers once nested into the served one.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_relations_router();

}  // namespace vorandel::api
