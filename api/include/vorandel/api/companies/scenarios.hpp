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

// The tables copied into a scenario, in copy order (parents before the rows that refer
// to them).
inline constexpr std::array<std::string_view, 15> SCENARIO_TABLE_WHITELIST = {
    "settings",          "ledger_accounts",        "journals",         "fiscal_years", "fiscal_periods",
    "vat_codes",         "ob_rubriek_mapping",     "relations",        "relation_bank_accounts",
    "transactions",      "transaction_lines",      "budgets",          "annual_report_texts",
    "margin_period_totals", "sequences"};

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
