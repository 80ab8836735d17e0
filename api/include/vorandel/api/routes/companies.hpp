#pragma once
// The routes under /api/v1/companies: list, create, purge, the two database downloads,
// the dashboard, the workflow status, and the detail and update of one company.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_companies_router();

}  // namespace vorandel::api
