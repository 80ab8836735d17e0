/*
 * Builds the account-rule routes as a separate Router, which a caller mounts with nest().
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_account_rules_router();

}  // namespace vorandel::api
