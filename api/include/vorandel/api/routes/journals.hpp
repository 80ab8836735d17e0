/*
 * Builds the journal routes as a Router with paths relative to the prefix given to nest().
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_journals_router();

}  // namespace vorandel::api
