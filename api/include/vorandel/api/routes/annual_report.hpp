#pragma once
// The annual-report routes under /api/v1/annual-report: report texts, the multi-year
// overview, the configuration document, and the partners (stakeholders, profit shares,
// capital mutations and their bookings).

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_annual_report_router();

// A route whose handler is not part of the server yet: answers 404.
Result<Response> not_yet_available(AppState& state, Request& request);

// The partner routes (annual_report_partners.cpp).
Result<Response> list_stakeholders_route(AppState& state, Request& request);
Result<Response> create_stakeholder_route(AppState& state, Request& request);
Result<Response> update_stakeholder_route(AppState& state, Request& request);
Result<Response> delete_stakeholder_route(AppState& state, Request& request);
Result<Response> list_profit_shares_route(AppState& state, Request& request);
Result<Response> save_profit_share_route(AppState& state, Request& request);
Result<Response> delete_profit_share_route(AppState& state, Request& request);
Result<Response> capital_mutations_route(AppState& state, Request& request);
Result<Response> book_capital_correction_route(AppState& state, Request& request);
Result<Response> book_voorraad_mutation_route(AppState& state, Request& request);

}  // namespace vorandel::api
