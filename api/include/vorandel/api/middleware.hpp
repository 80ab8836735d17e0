#pragma once
// The two request middlewares around every API route.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

// Authenticates the request by API key or session, refuses with a bare 401/403/500, and
// manages the x-vorandel-key-company header.
Response authenticate_request(AppState& state, Request& request, const Next& next);

// After a successful POST/PUT/DELETE under /api/v1 (outside /audit and /auth), appends
// one chained audit entry on a detached task; never changes the response.
Response record_request_audit(AppState& state, Request& request, const Next& next);

}  // namespace vorandel::api
