#pragma once
// The integrations routes under /api/v1/integrations: providers and catalogue, the
// integration records, connection test, manual sync, payout matching and the start of
// a bank-feed consent.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_integrations_router();

}  // namespace vorandel::api
