#pragma once
// The budget routes under /api/v1/budgets: the grid of monthly budgets, its variance
// against posted figures, the copy between years and the overrun alert mail.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_budgets_router();

}  // namespace vorandel::api
