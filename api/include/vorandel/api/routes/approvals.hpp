#pragma once
// The approval routes under /api/v1/approvals: rules, the approver's work list and
// count, the history of one booking, and the decision on a request.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_approvals_router();

}  // namespace vorandel::api
