/*
 * Builds the audit routes as a Router whose paths become absolute once nested under a prefix.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_audit_router();

}  // namespace vorandel::api
