#pragma once
// The e-invoice routes under /api/v1/ubl: GET / (the XML file) and GET /preview (JSON).

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_ubl_router();

}  // namespace vorandel::api
