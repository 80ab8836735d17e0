#pragma once
// Account suggestion and exclusion rules: the records as they travel in JSON, the
// scope check of every rule write, the two rule kinds with their tables, the built-in
// default rules, and the rule tables as stored: single rules listed, created, changed
// and deleted, and the bulk operations (promote, copy, export, import, restore).
//
// A rule is global (scope "global", shared by all companies) or belongs to one company
// (scope "company" with that company's id).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vorandel::api::chart {

struct SuggestionRuleDto {
    std::optional<std::int64_t> id;
    std::string scope;
    std::optional<std::string> company_id;
    std::string prefix;
    std::string account_type = "any";
    std::string section_label;
    std::int64_t priority = 0;
    std::optional<std::string> notes;
};

struct ExclusionRuleDto {
    std::optional<std::int64_t> id;
    std::string scope;
    std::optional<std::string> company_id;
    std::string match_type;
    std::string pattern;
    std::string target_scope = "pl_all";
    std::optional<std::string> notes;
};

// Input: other keys ignored, a key given twice or a value of the wrong JSON type refused;
// `account_type` "any", `priority` 0 and `target_scope` "pl_all" when absent.
json::Status decode_record(json::Reader& r, SuggestionRuleDto& out);
json::Status decode_record(json::Reader& r, ExclusionRuleDto& out);
// Output: keys in field order; `id` always (null when absent), `company_id` and `notes`
// only when present.
nlohmann::ordered_json to_json(const SuggestionRuleDto& v);
nlohmann::ordered_json to_json(const ExclusionRuleDto& v);

// The rules of an import document (an export document is read as one).
struct ImportData {
    std::vector<SuggestionRuleDto> suggestions;
    std::vector<ExclusionRuleDto> exclusions;
};
json::Status decode_record(json::Reader& r, ImportData& out);

struct ImportBody {
    std::optional<std::string> company_id;
    std::string mode = "merge";  // "replace" (exactly) first removes the company's own rules
    ImportData data;
};
json::Status decode_record(json::Reader& r, ImportBody& out);

// The default of `kinds` in a copy: ["suggestion", "exclusion"].
std::vector<std::string> default_copy_kinds();

struct RuleCopyBody {
    std::string source_company_id;
    std::string target_company_id;
    std::vector<std::int64_t> rule_ids;  // empty: every company rule of the source
    std::vector<std::string> kinds = default_copy_kinds();
};
json::Status decode_record(json::Reader& r, RuleCopyBody& out);

// Passes for "global" (whatever the company), and for "company" with a company id of
// at least one character. Validation "scope='company' vereist company_id" or
// "scope moet 'global' of 'company' zijn" otherwise (exact comparison).
Result<void> validate_rule_scope(std::string_view scope, const std::optional<std::string>& company_id);

// A rule kind as bodies name it: its table and the columns a copy takes over.
struct RuleKind {
    std::string_view name;     // "suggestion" or "exclusion"
    std::string_view table;    // fixed table name, never from a request
    std::string_view columns;  // copyable columns joined by ", "
};
inline constexpr RuleKind kSuggestionKind{"suggestion", "account_suggestion_rules",
                                          "prefix, account_type, section_label, priority, notes"};
inline constexpr RuleKind kExclusionKind{"exclusion", "account_exclusion_rules",
                                         "match_type, pattern, target_scope, notes"};
// The kind named exactly so, or none.
const RuleKind* rule_kind_from(std::string_view name);

// "?3, ?4, ..." for n ids (n > 0).
std::string rule_id_placeholders(std::size_t n);

// Copies the company rules of the source company (all, or those whose id is listed) into
// the target company as new company rules; returns the number of rows inserted. Runs on
// the caller's connection (inside the caller's transaction).
Result<std::uint64_t> copy_company_rules(SQLite::Database& db, const RuleKind& kind, const std::string& source_company,
                                         const std::string& target_company, const std::vector<std::int64_t>& ids);

struct DefaultSuggestionRule {
    std::string_view prefix;
    std::string_view account_type;
    std::string_view section_label;
    std::int64_t priority;
    std::string_view notes;
};
struct DefaultExclusionRule {
    std::string_view match_type;
    std::string_view pattern;
    std::string_view target_scope;
    std::string_view notes;
};
extern const std::array<DefaultSuggestionRule, 35> DEFAULT_SUGGESTION_RULES;
extern const std::array<DefaultExclusionRule, 8> DEFAULT_EXCLUSION_RULES;

struct RestoredCounts {
    std::uint64_t suggestions = 0;
    std::uint64_t exclusions = 0;
};
// Inserts, in one transaction, every default rule that has no equal global rule (same
// prefix, account type and section label; same match type and pattern). Never changes
// or deletes a row.
Result<RestoredCounts> restore_default_rules(storage::Pool& pool);

struct ImportedCounts {
    std::uint64_t suggestions = 0;
    std::uint64_t exclusions = 0;
};
// Imports in one transaction: with `replace` the company rules of `company` go first;
// company-scope elements are stored for `company`; a global element is skipped when an
// equal global rule exists (also one stored earlier by the same import). Values are
// checked by the tables' CHECK constraints: one refused row undoes the whole import.
Result<ImportedCounts> import_rules(storage::Pool& pool, const std::string& company, bool replace,
                                    const ImportData& data);

// Rows of the rule tables as records (columns by name; `id` only when selected).
Result<SuggestionRuleDto> suggestion_rule_from_row(SQLite::Statement& q, bool with_id);
Result<ExclusionRuleDto> exclusion_rule_from_row(SQLite::Statement& q, bool with_id);

// ---- single rules as stored ----

// The rules a list reads: the global ones, the company's own, or both.
enum class RuleListScope { Global, Company, All };

// The rules of `scope`, with their ids; suggestions by account type and prefix,
// exclusions by match type and pattern, and with both scopes by scope first.
Result<std::vector<SuggestionRuleDto>> suggestion_rules_in_scope(storage::Pool& pool, const std::string& company,
                                                                 RuleListScope scope);
Result<std::vector<ExclusionRuleDto>> exclusion_rules_in_scope(storage::Pool& pool, const std::string& company,
                                                               RuleListScope scope);

// Stores a new rule with the record's values (its `id` is ignored); returns the new id.
Result<std::int64_t> insert_suggestion_rule(storage::Pool& pool, const SuggestionRuleDto& rule);
Result<std::int64_t> insert_exclusion_rule(storage::Pool& pool, const ExclusionRuleDto& rule);

// The rule an update or delete may reach: a company rule of `company`, or a global rule
// while `allow_global` is set. A global rule found while `global_refusal` is set is
// refused with that error.
struct RuleEdit {
    std::int64_t id = 0;
    std::string company;
    bool allow_global = false;
    std::optional<CoreError> global_refusal;
};

// In one transaction: finds the rule the edit reaches (NotFound "rule" when there is
// none) and overwrites it with the record's values (its `id` is ignored).
Result<void> overwrite_suggestion_rule(storage::Pool& pool, const RuleEdit& edit, const SuggestionRuleDto& rule);
Result<void> overwrite_exclusion_rule(storage::Pool& pool, const RuleEdit& edit, const ExclusionRuleDto& rule);

// In one transaction: finds the rule the edit reaches, as above, and deletes it.
Result<void> delete_reachable_rule(storage::Pool& pool, const RuleKind& kind, const RuleEdit& edit);

// Makes the listed rules of `company` global rules; returns the number changed. `ids`
// is not empty.
Result<int> promote_company_rules(storage::Pool& pool, const RuleKind& kind, const std::string& company,
                                  const std::vector<std::int64_t>& ids);

struct CopiedCounts {
    std::uint64_t suggestions = 0;
    std::uint64_t exclusions = 0;
};
// copy_company_rules for every kind in one transaction: the copy lands whole or not at
// all. A kind named twice is copied twice and counts its last copy.
Result<CopiedCounts> copy_rules_between_companies(storage::Pool& pool, const std::vector<const RuleKind*>& kinds,
                                                  const std::string& source_company,
                                                  const std::string& target_company,
                                                  const std::vector<std::int64_t>& ids);

// The company's own rules, with `include_global` also the global ones, without ids.
Result<std::vector<SuggestionRuleDto>> export_suggestion_rules(storage::Pool& pool, const std::string& company,
                                                               bool include_global);
Result<std::vector<ExclusionRuleDto>> export_exclusion_rules(storage::Pool& pool, const std::string& company,
                                                             bool include_global);

}  // namespace vorandel::api::chart
