/*
 * Builds the transaction routes as a Router, returned by value for the caller to nest.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_transactions_router();

}  // namespace vorandel::api
