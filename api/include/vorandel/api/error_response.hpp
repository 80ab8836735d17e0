#pragma once
// The one mapping of a CoreError to an HTTP reply with the JSON ErrorResponse body.

#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

Response core_error_into_response(const CoreError& error);

}  // namespace vorandel::api
