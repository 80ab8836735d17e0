#pragma once
// The client portal under /api/v1/client: dashboard, transaction list, private
// tagging and uploads into the accountant's inbox.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_client_portal_router();

}  // namespace vorandel::api
