#pragma once
// The two request middlewares around every API route.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

// Authenticates the request by API key or session, refuses with a bare 401/403/500, and
// manages the x-vorandel-key-company header.
Response authenticate_request(AppState& state, Request& request, const Next& next);

// For a POST/PUT/DELETE under /api/v1 (outside /audit and /auth): one chained audit
// entry, committed in the same transaction as the first write the handler makes (so a
// stored booking always has its entry, and a rolled-back one has none). A request that
// made no such write gets the entry when it succeeded (2xx), as a write of its own
// before the response leaves. Never changes the response.
Response record_request_audit(AppState& state, Request& request, const Next& next);

}  // namespace vorandel::api
