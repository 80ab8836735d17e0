#pragma once
// The question routes under /api/v1: the thread of one booking (read, post, resolve,
// reopen) and the overview of a company's threads.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_questions_router();

}  // namespace vorandel::api
