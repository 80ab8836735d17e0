/*
 * Builds the ledger routes as a Router, returned by value for mounting under a prefix.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_ledger_router();

}  // namespace vorandel::api
