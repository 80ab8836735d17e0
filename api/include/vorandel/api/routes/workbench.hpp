#pragma once
// The accountant's workbench under /api/v1/workbench: the workflow status of many
// companies at once and their annual reports as one ZIP.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_workbench_router();

}  // namespace vorandel::api
