#pragma once
// The import routes under /api/v1/imports: the CSV uploads of master data.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_imports_router();

}  // namespace vorandel::api
