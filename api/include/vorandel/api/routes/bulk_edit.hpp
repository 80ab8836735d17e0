/*
 * Builds the bulk-edit routes as a self-contained Router, handed over by value.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_bulk_edit_router();

}  // namespace vorandel::api
