#pragma once
// The year-end routes under /api/v1/yearend: close, reopen, status and checklist.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_yearend_router();

}  // namespace vorandel::api
