#pragma once
// The bank routes under /api/v1/bank (statement upload, staged lines, CSV profiles,
// booking, open items) and the match-rule routes under /api/v1/bank/match-rules.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_bank_router();
Router build_bank_rules_router();

}  // namespace vorandel::api
