#pragma once
// The report-section routes of the annual report (paths relative to
// /api/v1/annual-report): sections, their account mappings, mapping and
// reclassification suggestions, and the automatic assignment.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Result<Response> list_report_sections(AppState& state, Request& request);
Result<Response> create_report_section(AppState& state, Request& request);
Result<Response> update_report_section(AppState& state, Request& request);
Result<Response> delete_report_section(AppState& state, Request& request);
Result<Response> reorder_report_sections(AppState& state, Request& request);

Result<Response> list_section_accounts(AppState& state, Request& request);
Result<Response> add_section_account(AppState& state, Request& request);
Result<Response> remove_section_account(AppState& state, Request& request);
Result<Response> apply_bulk_mappings(AppState& state, Request& request);

Result<Response> suggest_mappings(AppState& state, Request& request);
Result<Response> reclassify_suggestions(AppState& state, Request& request);
Result<Response> auto_assign_mappings(AppState& state, Request& request);

}  // namespace vorandel::api
