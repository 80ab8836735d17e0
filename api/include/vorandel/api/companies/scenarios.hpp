#pragma once
// What-if scenarios: a marked copy of a company (a companies row with is_scenario = 1
// and its parent named) holding a copy of the parent's bookkeeping tables, compared with
// its parent and deleted with every row it carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::companies {

// What a copy of the company's books carries, in copy order (parents before the rows that
// refer to them): the one list of the what-if scenario and of the restore of a backup as
// a scenario. Beside the bookings and their lines it carries every row that hangs on
// them: the counts of lines in their items' currencies, the marks of the exchange results
// the settlement and the revaluation booked, and the analysis tags with the dimensions and
// values they name, and the server's marks of the books (a capital correction, the bookings
// of a year-end close, what a storno gave back), so that a copy reads the same items,
// results and reports as its company and its bookings stand as they stand there. A table of
// the company's that is not copied is named below with its reason; a test holds the schema
// to the two lists.
inline constexpr std::array<std::string_view, 22> SCENARIO_TABLE_WHITELIST = {
    "settings",          "ledger_accounts",        "journals",         "fiscal_years", "fiscal_periods",
    "vat_codes",         "ob_rubriek_mapping",     "relations",        "relation_bank_accounts",
    "transactions",      "transaction_lines",      "budgets",          "annual_report_texts",
    "margin_period_totals", "sequences",           "fx_line_counts",   "fx_settlement_lines",
    "fx_revaluation_items", "analysis_dimensions", "analysis_values",  "transaction_line_analysis",
    "server_marks"};

// A table holding the company's rows that a copy of its books leaves behind, and why.
struct TableLeftBehind {
    std::string_view table;
    std::string_view reason;
};
inline constexpr std::string_view kNotTheBooks = "how new work is booked or proposed, not the books a what-if compares";
inline constexpr std::string_view kAccessRights = "users' access rights stay with their company";
inline constexpr std::string_view kOutside =
    "connections to outside services and their secrets stay with their company; a what-if never acts outside";
inline constexpr std::string_view kWorkAround =
    "work around the books (questions, approvals, staging, mail), which stays with the company that does it";
inline constexpr std::string_view kDerived = "derived from the copied lines and counted again when read";
inline constexpr std::string_view kRegisters =
    "registers and layouts of the annual report and the VAT filings, kept by the company itself";
inline constexpr std::array<TableLeftBehind, 45> SCENARIO_TABLES_LEFT_BEHIND = {{
    {"account_exclusion_rules", kNotTheBooks},
    {"account_suggestion_rules", kNotTheBooks},
    {"annual_report_section_accounts", kRegisters},
    {"annual_report_sections", kRegisters},
    {"anomaly_dismissals", kWorkAround},
    {"api_keys", kAccessRights},
    {"approval_requests", kWorkAround},
    {"approval_rules", kNotTheBooks},
    {"audit_log", "the company's own trail; a scenario's trail starts with its creation"},
    {"bank_match_rules", kNotTheBooks},
    {"bank_staging_lines", kWorkAround},
    {"booking_templates", kNotTheBooks},
    {"documents", "stored files stay with their company"},
    {"fixed_asset_depreciation_lines", kRegisters},
    {"fixed_assets", kRegisters},
    {"group_permissions", kAccessRights},
    {"groups", kAccessRights},
    {"integration_events", kOutside},
    {"integration_runs", kOutside},
    {"integrations", kOutside},
    {"mailbox_filters", kWorkAround},
    {"mailbox_messages", kWorkAround},
    {"margin_goods", kRegisters},
    {"margin_reversed_sales", kRegisters},
    {"mobile_captures", kWorkAround},
    {"ocr_supplier_rules", kNotTheBooks},
    {"open_items", kDerived},
    {"open_items_stale", kDerived},
    {"partner_profit_shares", kRegisters},
    {"pending_changes", kWorkAround},
    {"psd2_consents", kOutside},
    {"relation_external_mappings", kOutside},
    {"saved_reports", kNotTheBooks},
    {"stakeholders", kRegisters},
    {"time_entries", kWorkAround},
    {"transaction_question_threads", kWorkAround},
    {"transaction_questions", kWorkAround},
    {"user_companies", kAccessRights},
    {"user_groups", kAccessRights},
    {"user_invites", kAccessRights},
    {"user_recap_state", kAccessRights},
    {"vat_rate_periods", kRegisters},
    {"vat_return_mappings", kRegisters},
    {"vat_return_status", kRegisters},
    {"year_end_checklist", kRegisters},
}};

// Secret settings rows stay with their company and are never copied into a scenario.
using storage::is_secret_setting_key;

struct ScenarioCreated {
    std::string scenario_id;
    std::string name;
    std::string parent_company_id;
    std::string label;
    std::vector<std::pair<std::string, std::uint64_t>> rows_copied;  // copy order
};

// Copies `parent_id` into a new scenario in one transaction, with its audit entry.
// Refusals: "error.scenario.empty_label", NotFound("Company", parent),
// "error.scenario.parent_is_scenario", "error.scenario.company_insert_failed|detail=..",
// "error.scenario.copy_failed|table=..&detail=..".
Result<ScenarioCreated> create_scenario(storage::Pool& pool, const std::string& parent_id, const std::string& label,
                                        const std::optional<std::string>& note,
                                        const std::optional<std::string>& user_id);

// Copies one whitelisted table's rows of the parent into the scenario, on the caller's
// transaction; returns the number of rows inserted.
Result<std::uint64_t> copy_tenant_table(SQLite::Database& db, std::string_view table, const std::string& scenario_id,
                                        const std::string& parent_id);

// The error text as it may stand in a message parameter ("|" -> ";", "&" -> "+").
std::string sanitize_error_detail(std::string_view text);

struct ScenarioListEntry {
    std::string id;
    std::string name;
    std::optional<std::string> parent_company_id;
    std::optional<std::string> label;
    std::optional<std::string> note;
    std::optional<std::string> created_at;
    std::optional<std::string> created_by;
    std::optional<std::string> created_by_name;
};
// The scenarios of a company, newest first.
Result<std::vector<ScenarioListEntry>> list_scenarios(storage::Pool& pool, const std::string& parent_id);

// A scenario as looked up by id. NotFound("Scenario", id); "error.scenario.not_a_scenario".
struct ScenarioRef {
    std::string name;
    std::optional<std::string> parent_company_id;
};
Result<ScenarioRef> find_scenario(storage::Pool& pool, const std::string& id);

// Deletes the scenario's row and every row carrying its id (except the audit log) in one
// transaction with its audit entry, then, once that has committed, the files of its
// documents; NotFound("Scenario", id) when it is gone.
Result<void> delete_scenario(storage::Pool& pool, const std::string& id, const std::optional<std::string>& parent,
                             const std::optional<std::string>& user_id);

struct CompareTotals {
    std::string company_id;
    std::string name;
    std::string net_result;
    std::string total_assets;
    std::string total_liabilities;
    std::int64_t transaction_count = 0;
};
Result<CompareTotals> compute_compare_totals(storage::Pool& pool, const std::string& company_id,
                                             const std::string& name);
// The name of a company; nullopt when it has no row.
Result<std::optional<std::string>> company_name(storage::Pool& pool, const std::string& id);

}  // namespace vorandel::api::companies
