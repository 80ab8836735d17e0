#pragma once
// Time registration under /api/v1/time-entries: create, list, summary per action
// and delete.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_time_entries_router();

}  // namespace vorandel::api
