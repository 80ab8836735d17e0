#pragma once
// The Peppol route under /api/v1/peppol: POST /upload.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_peppol_router();

}  // namespace vorandel::api
