#pragma once
// The annual-report document routes under /api/v1/annual-report: applying a
// legal-form template, the report document as JSON and as PDF.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Result<Response> apply_annual_report_template_route(AppState& state, Request& request);
Result<Response> generate_annual_report_route(AppState& state, Request& request);
Result<Response> annual_report_pdf_route(AppState& state, Request& request);

}  // namespace vorandel::api
