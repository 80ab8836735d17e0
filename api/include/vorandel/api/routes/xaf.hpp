#pragma once
// The audit-file routes under /api/v1/xaf: POST /import, POST /peek, GET /export.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_xaf_router();

}  // namespace vorandel::api
