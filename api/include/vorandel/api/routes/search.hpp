/*
 * Answers the global search as a plain function with the Handler signature, so a router can
 * register it directly without nesting.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Result<Response> global_search(AppState& state, Request& request);

}  // namespace vorandel::api
