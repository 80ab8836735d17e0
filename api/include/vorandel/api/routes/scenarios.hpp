#pragma once
// The routes of what-if scenarios under /api/v1/scenarios.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_scenarios_router();

}  // namespace vorandel::api
