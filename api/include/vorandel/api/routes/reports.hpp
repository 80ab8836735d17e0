#pragma once
// The report routes under /api/v1/reports and the recap under /api/v1/recap.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_reports_router();
Router build_recap_router();
// GET / under /api/v1/action-items: the start screen's action items.
Router build_action_items_router();

}  // namespace vorandel::api

namespace vorandel::api {

// POST /api/v1/journals/parse-saldibalans: a trial-balance workbook (multipart part
// "file", options in the optional JSON part "config") read into its columns and rows with
// a proposal of opening-balance entries. Nothing is stored.
Result<Response> parse_saldibalans(AppState& state, Request& request);

}  // namespace vorandel::api
