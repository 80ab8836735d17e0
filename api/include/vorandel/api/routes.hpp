#pragma once
// The route table of the API and its request middlewares.

#include <vector>

#include "vorandel/api/router.hpp"

namespace vorandel::api {

// Mounts every route module under its prefix below /api/v1.
void mount_routes(Router& router);

// The request middlewares around every route, outermost first: authentication, then
// the request audit trail.
std::vector<Middleware> api_middlewares();

}  // namespace vorandel::api
