#pragma once
// The report builder's routes under /api/v1/custom-reports: saved layouts, running and
// previewing them, and the dashboard widgets.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_custom_reports_router();

}  // namespace vorandel::api
