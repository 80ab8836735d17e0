#pragma once
// The built-in and configurable rules that point a ledger account at a report section:
// RGS code prefixes, description keywords, the chart's suggestion rules, and the
// per-account suggestions built from them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::report_sections {

// RGS code prefix → section label. Order matters: of equally long matching prefixes
// the earlier row wins.
struct RgsSectionPrefix {
    std::string_view prefix;
    std::string_view label;
};
extern const std::array<RgsSectionPrefix, 23> RGS_SECTION_PREFIXES;

// The label of the longest prefix of RGS_SECTION_PREFIXES that `code` starts with
// (byte-wise, case counts); none when no prefix matches.
std::optional<std::string_view> rgs_section_label(std::string_view code);

// Description keywords (lower case) → section label, rules and keywords in order.
struct SectionKeywordRule {
    std::string_view label;
    std::vector<std::string_view> keywords;
};
extern const std::array<SectionKeywordRule, 9> SECTION_KEYWORD_RULES;

struct KeywordMatch {
    std::string_view label;
    std::string_view keyword;
};
// The first rule, and within it the first keyword, contained anywhere in the Unicode
// lower-cased description (nothing trimmed); none when no keyword is contained.
std::optional<KeywordMatch> classify_by_keywords(std::string_view description);

// One row of account_suggestion_rules as the suggestions read it.
struct SuggestionRule {
    std::string scope;  // "global" or "company"
    std::string prefix;
    std::string account_type;  // "Balance", "ProfitLoss" or "any"
    std::string section_label;
    std::int64_t priority = 0;
};
// One row of account_exclusion_rules, as the annual report's filter reads it.
using ExclusionRule = annual_report::ExclusionRule;

// The global rules and those of the company, in the order the store returns them; the
// second on a connection the caller holds (a database error is thrown).
Result<std::vector<SuggestionRule>> load_suggestion_rules(storage::Pool& pool, const std::string& company_id);
std::vector<SuggestionRule> read_suggestion_rules(SQLite::Database& db, const std::string& company_id);
Result<std::vector<ExclusionRule>> load_exclusion_rules(storage::Pool& pool, const std::string& company_id);

// The rule covering the account (prefix and type) with the greatest key (prefix length,
// company scope, priority); on a full tie the later rule wins. Null when none covers it.
const SuggestionRule* best_suggestion_rule(const std::vector<SuggestionRule>& rules, std::string_view account_id,
                                           std::string_view account_type);

struct SectionSuggestion {
    std::int64_t section_id = 0;
    std::string section_label;
    std::string confidence;  // "high", "medium" or "low"
    std::string reason;
};
// One suggestion per ledger account of the company that a test places, by account number.
Result<std::vector<std::pair<std::string, SectionSuggestion>>> suggest_mappings(storage::Pool& pool,
                                                                                const std::string& company_id);

}  // namespace vorandel::api::report_sections
