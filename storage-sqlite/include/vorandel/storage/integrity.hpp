#pragma once
// Start-up checks that every tenant table keeps its company_id guard and that no
// row points at a company that no longer exists. They only log; they never fail.

#include <array>
#include <cstdint>
#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// Tables whose rows belong to one company and that must carry a BEFORE INSERT
// trigger trg_<table>_company_fk.
inline constexpr std::array<std::string_view, 58> TENANT_TABLES = {
    "transactions", "transaction_lines", "relations", "ledger_accounts", "journals", "fiscal_periods",
    "fiscal_years", "vat_codes", "booking_templates", "budgets", "documents", "annual_report_sections",
    "annual_report_section_accounts", "annual_report_texts", "api_keys", "fixed_assets", "mailbox_messages",
    "margin_goods", "margin_period_totals", "margin_reversed_sales", "ocr_supplier_rules", "partner_profit_shares",
    "relation_bank_accounts", "stakeholders", "mailbox_filters", "anomaly_dismissals", "year_end_checklist",
    "mobile_captures", "time_entries", "integrations", "integration_events", "integration_runs",
    "relation_external_mappings", "psd2_consents", "analysis_dimensions", "analysis_values",
    "transaction_line_analysis", "saved_reports", "approval_rules", "approval_requests", "groups",
    "group_permissions", "user_groups", "pending_changes", "user_invites", "transaction_questions",
    "transaction_question_threads", "bank_match_rules", "settings", "sequences", "user_companies",
    "vat_return_mappings", "ob_rubriek_mapping", "fx_revaluation_items", "fixed_asset_depreciation_lines",
    "fx_settlement_lines", "fx_line_counts", "server_marks"};

// Warns for every tenant table that lacks its trigger.
void check_tenant_triggers(Pool& pool);

// Counts (and warns about) rows whose company_id is not in companies; audit_log rows of
// removed companies are reported at debug level and not counted.
std::int64_t check_company_integrity(Pool& pool);

}  // namespace vorandel::storage
