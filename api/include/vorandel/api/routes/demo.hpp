#pragma once
// POST /api/v1/demo/seed: the demonstration administration.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_demo_router();

}  // namespace vorandel::api
