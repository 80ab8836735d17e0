#pragma once
// The drafts review queue under /api/v1/integrations/drafts: list, count, detail,
// confirm into a booking, reject and edit.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_integration_drafts_router();

}  // namespace vorandel::api
