#pragma once
// The system monitor under /api/v1/monitor: GET /status, for holders of `admin.settings`.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_monitor_router();

}  // namespace vorandel::api
