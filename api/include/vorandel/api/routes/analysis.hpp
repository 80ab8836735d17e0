#pragma once
// The analysis routes under /api/v1/analysis: dimensions, values, line tags and usage.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_analysis_router();

}  // namespace vorandel::api
