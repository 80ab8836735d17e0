#pragma once
// The export routes under /api/v1/exports: the CSV downloads of master data.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_exports_router();

}  // namespace vorandel::api
