/*
 * Assembles the HTTP API by hanging the route modules on one router under /api/v1, and names the
 * middleware that goes with it. mount_routes fills a router the caller owns: a module's build
 * function returns a finished router, and nest attaches it under a path prefix. api_middlewares
 * touches no router; the two functions share no state and do not call each other. A new module
 * needs its header in the include list and one line in mount_routes with a prefix of its own.
 */
#include "vorandel/api/routes.hpp"

#include "vorandel/api/middleware.hpp"
#include "vorandel/api/routes/account_rules.hpp"
#include "vorandel/api/routes/analysis.hpp"
#include "vorandel/api/routes/anomalies.hpp"
#include "vorandel/api/routes/annual_report.hpp"
#include "vorandel/api/routes/audit_routes.hpp"
#include "vorandel/api/routes/auth.hpp"
#include "vorandel/api/routes/bank.hpp"
#include "vorandel/api/routes/peppol.hpp"
#include "vorandel/api/routes/xaf.hpp"
#include "vorandel/api/routes/exports.hpp"
#include "vorandel/api/routes/imports.hpp"
#include "vorandel/api/routes/ubl.hpp"
#include "vorandel/api/routes/booking_templates.hpp"
#include "vorandel/api/routes/approvals.hpp"
#include "vorandel/api/routes/budgets.hpp"
#include "vorandel/api/routes/custom_reports.hpp"
#include "vorandel/api/routes/email.hpp"
#include "vorandel/api/routes/bulk_edit.hpp"
#include "vorandel/api/routes/coa_templates.hpp"
#include "vorandel/api/routes/currency.hpp"
#include "vorandel/api/routes/companies.hpp"
#include "vorandel/api/routes/demo.hpp"
#include "vorandel/api/routes/groups.hpp"
#include "vorandel/api/routes/integrity.hpp"
#include "vorandel/api/routes/integrations.hpp"
#include "vorandel/api/routes/integration_drafts.hpp"
#include "vorandel/api/routes/journals.hpp"
#include "vorandel/api/routes/ledger.hpp"
#include "vorandel/api/routes/monitor.hpp"
#include "vorandel/api/routes/margin.hpp"
#include "vorandel/api/routes/mailbox.hpp"
#include "vorandel/api/routes/documents.hpp"
#include "vorandel/api/routes/mobile_capture.hpp"
#include "vorandel/api/routes/oauth.hpp"
#include "vorandel/api/routes/ocr.hpp"
#include "vorandel/api/routes/periods.hpp"
#include "vorandel/api/routes/relations.hpp"
#include "vorandel/api/routes/scenarios.hpp"
#include "vorandel/api/routes/reports.hpp"
#include "vorandel/api/routes/search.hpp"
#include "vorandel/api/routes/settings.hpp"
#include "vorandel/api/routes/transaction_maintenance.hpp"
#include "vorandel/api/routes/transactions.hpp"
#include "vorandel/api/routes/vat.hpp"
#include "vorandel/api/routes/yearend.hpp"
#include "vorandel/api/routes/questions.hpp"
#include "vorandel/api/routes/client_portal.hpp"
#include "vorandel/api/routes/time_entries.hpp"
#include "vorandel/api/routes/workbench.hpp"

namespace vorandel::api {

// Changes the router passed in and returns nothing. The build functions take no arguments, so no
// application state is bound here; handlers such as those for account rules get AppState with each
// call. A prefix is joined to the module's own paths: "/api/v1/account-rules" with "/suggestions"
// answers at /api/v1/account-rules/suggestions.
void mount_routes(Router& router) {
    // Route modules in the order of the API's route table. Every route's path is its
    // own: the order decides nothing about which route a request reaches.
    router.nest("/api/v1/relations", build_relations_router());
    router.nest("/api/v1/ledger", build_ledger_router());
    router.nest("/api/v1/journals", build_journals_router());
    router.nest("/api/v1/transactions", build_transactions_router());
    router.nest("/api/v1/vat", build_vat_router());
    router.nest("/api/v1/periods", build_periods_router());
    router.nest("/api/v1/yearend", build_yearend_router());
    router.nest("/api/v1/margin", build_margin_router());
    router.nest("/api/v1/reports", build_reports_router());
    router.nest("/api/v1/bank", build_bank_router());
    // This prefix lies inside "/api/v1/bank", which is mounted just above. The bank router must
    // therefore keep the segment "match-rules" free, or two routes would claim the same address.
    router.nest("/api/v1/bank/match-rules", build_bank_rules_router());
    router.nest("/api/v1/recap", build_recap_router());
    router.nest("/api/v1/action-items", build_action_items_router());
    router.nest("/api/v1/audit", build_audit_router());
    router.nest("/api/v1/templates", build_booking_templates_router());
    router.nest("/api/v1/coa-templates", build_coa_templates_router());
    // Search has a single handler, so its router is built in place: one GET on "/" below the
    // prefix, with no build function to look for.
    router.nest("/api/v1/search", Router{}.get("/", global_search));
    router.nest("/api/v1/oauth", build_oauth_router());
    router.nest("/api/v1/account-rules", build_account_rules_router());
    router.nest("/api/v1/bulk-edit", build_bulk_edit_router());
    router.nest("/api/v1/integrity", build_integrity_router());
    router.nest("/api/v1/number-control", build_number_control_router());
    router.nest("/api/v1/groups", build_groups_router());
    router.nest("/api/v1/kor", build_kor_router());
    router.nest("/api/v1/auth", build_auth_router());
    router.nest("/api/v1/settings", build_settings_router());
    router.nest("/api/v1/currency", build_currency_router());
    router.nest("/api/v1/monitor", build_monitor_router());
    router.nest("/api/v1/companies", build_companies_router());
    router.nest("/api/v1/scenarios", build_scenarios_router());
    router.nest("/api/v1/demo", build_demo_router());
    router.nest("/api/v1/annual-report", build_annual_report_router());
    router.nest("/api/v1/xaf", build_xaf_router());
    router.nest("/api/v1/exports", build_exports_router());
    router.nest("/api/v1/imports", build_imports_router());
    router.nest("/api/v1/ubl", build_ubl_router());
    router.nest("/api/v1/peppol", build_peppol_router());
    router.nest("/api/v1/analysis", build_analysis_router());
    router.nest("/api/v1/budgets", build_budgets_router());
    router.nest("/api/v1/approvals", build_approvals_router());
    router.nest("/api/v1/custom-reports", build_custom_reports_router());
    router.nest("/api/v1/email", build_email_router());
    router.nest("/api/v1/mailbox", build_mailbox_router());
    router.nest("/api/v1/ocr", build_ocr_router());
    router.nest("/api/v1/documents", build_documents_router());
    // Registered directly on the outer router with its full path, so it answers POST only and has
    // no subpaths.
    router.post("/api/v1/mobile-capture", capture_mobile_receipt);
    // The questions router sits on the bare API prefix, so its paths start right after /api/v1. A
    // first segment added there must not equal one of the module prefixes in this function, such
    // as "ledger" or "vat".
    router.nest("/api/v1", build_questions_router());
    router.nest("/api/v1/client", build_client_portal_router());
    router.nest("/api/v1/time-entries", build_time_entries_router());
    router.nest("/api/v1/workbench", build_workbench_router());
    router.nest("/api/v1/anomalies", build_anomalies_router());
    router.nest("/api/v1/integrations", build_integrations_router());
    // Nested inside the "/api/v1/integrations" prefix, so the integrations router must leave the
    // segment "drafts" to this one.
    router.nest("/api/v1/integrations/drafts", build_integration_drafts_router());
}

// Builds a new list on each call, with authentication ahead of the audit record. Keep that order
// when adding an entry, and place a step that relies on the authenticated user after
// authenticate_request.
std::vector<Middleware> api_middlewares() { return {authenticate_request, record_request_audit}; }

}  // namespace vorandel::api
