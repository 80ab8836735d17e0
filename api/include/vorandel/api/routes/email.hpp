#pragma once
// The report-mail routes under /api/v1/email: the monthly profit-and-loss mail and the
// weekly summary, sent on request.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_email_router();

}  // namespace vorandel::api
