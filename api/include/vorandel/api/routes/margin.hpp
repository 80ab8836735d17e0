#pragma once
// The margin-scheme routes under /api/v1/margin.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_margin_router();

}  // namespace vorandel::api
