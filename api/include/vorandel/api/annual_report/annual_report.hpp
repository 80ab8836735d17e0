#pragma once
// The annual-report area: legal-form templates and report texts, the multi-year
// overview, the configuration document (export and import), the decimal check of
// request fields and the exclusion filter of profit-and-loss account rows.
//
// Every function holds its own SQL; the route modules only decode, guard and encode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::annual_report {

// ---- Request checks and filters -------------------------------------------------------

// Succeeds when `value` as a whole is a decimal that the system keeps exactly; otherwise
// Validation "Invalid decimal for '<field>': <value>". The caller stores its own text.
Result<void> parse_decimal_field(std::string_view value, std::string_view field);

// One account exclusion rule as the filter reads it.
struct ExclusionRule {
    std::string match_type;    // "prefix" or "keyword"; anything else matches nothing
    std::string pattern;       // an empty pattern matches nothing
    std::string target_scope;  // "pl_all", "balance_all" or "all"
};

// The statement an exclusion rule is asked about: "balance_all" rules act on the balance
// sheet, "pl_all" rules on the profit-and-loss account, "all" rules on both.
enum class ExcludedFrom { BalanceSheet, ProfitAndLoss };

// Whether an applicable rule keeps the account out of the statement: a "prefix" rule
// when the account number begins with the pattern (case counts), a "keyword" rule when
// the lower-cased description contains the lower-cased pattern.
bool is_excluded_account(std::string_view account_id, std::string_view description,
                         const std::vector<ExclusionRule>& rules, ExcludedFrom statement);

// Removes, in place, every account row (a JSON object with `account_id` and
// `description`) that an exclusion rule for the profit-and-loss statement matches
// ("pl_all" or "all"); the other rows keep their order. Anything in `rows` that is not
// an array is left alone; a member that is missing or not a string counts as "".
void remove_excluded_account_rows(nlohmann::ordered_json& rows, const std::vector<ExclusionRule>& rules);

// ---- Legal-form templates --------------------------------------------------------------

// True exactly for the nine legal-form codes, as written (lower case, no trimming).
bool is_valid_legal_form(std::string_view legal_form);

struct TemplateSection {
    std::string parent;
    std::string label;
    bool show_detail = false;
    bool calculated = false;
    std::optional<std::string> calculated_formula;
};

struct LegalFormTemplate {
    std::vector<TemplateSection> sections;                    // the 23 sections, in order
    std::vector<std::pair<std::string, std::string>> texts;  // the seven texts, in key order
};

// The built-in template of a legal form. An unknown code gets the same sections and
// principles, with empty texts for the form's name, activity, destination and continuity.
LegalFormTemplate build_default_annual_report_template(std::string_view legal_form);

// ---- Texts -------------------------------------------------------------------------------

// The company's texts by key, in ascending key order.
Result<std::vector<std::pair<std::string, std::string>>> list_texts(storage::Pool& pool,
                                                                    const std::string& company_id);

// Stores one text (insert or replace by key). Validation "key is required" for a key
// that is blank after trimming; the key is stored as sent.
Result<void> upsert_text(storage::Pool& pool, const std::string& company_id, const std::string& key,
                         const std::string& value);

// ---- Multi-year overview -------------------------------------------------------------------

struct MultiYearSection {
    std::string label;
    std::vector<Decimal> values;  // one per year, exact (round when writing)
};
struct MultiYearGroup {
    std::string parent;
    std::string label;
    std::vector<MultiYearSection> sections;
    std::vector<Decimal> totals_per_year;
};
struct MultiYearOverview {
    std::vector<std::int32_t> fiscal_years;
    std::vector<MultiYearGroup> parents;
};

// The run of years ending with `last_year`: `count` clamped to 2..10.
std::vector<std::int32_t> multi_year_run(std::int32_t last_year, std::int32_t count);

Result<MultiYearOverview> multi_year_overview(storage::Pool& pool, const std::string& company_id,
                                              const std::vector<std::int32_t>& fiscal_years);

// The written form of a computed amount: rounded half-even to two decimals when it
// carries more, a zero without a minus sign.
std::string amount_text(const Decimal& value);

// ---- Configuration document ----------------------------------------------------------------

// The company's annual-report configuration document (format version 1).
Result<nlohmann::ordered_json> export_config(storage::Pool& pool, const std::string& company_id,
                                             bool include_global_rules);

struct ImportOptions {
    std::string company_id;  // the company written
    bool replace = false;    // mode "replace": the company's configuration is removed first
    bool write_global_rules = false;  // only a system-wide settings administrator adds global rules
};

// Imports a configuration document in one database transaction: all of it or none.
// Validation "data must be a JSON object" when `data` is not a JSON object (nothing is
// touched).
Result<void> import_config(storage::Pool& pool, const nlohmann::json& data, const ImportOptions& options);

}  // namespace vorandel::api::annual_report
