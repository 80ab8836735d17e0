#pragma once
// The fiscal-period routes under /api/v1/periods.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

// POST on the root: generates the twelve periods of a fiscal year for the guarded
// company ({"status":"created","year":<year>}).
Result<Response> generate_periods_handler(AppState& state, Request& request);

Router build_periods_router();

}  // namespace vorandel::api
