#pragma once
// Supplier help for a read receipt: the learned supplier rules (which counter-account,
// VAT rate and relation were booked for a supplier) and the fuzzy match of the receipt
// against the company's relation names. Rules are keyed by normalise_supplier_text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::ocr {

// ASCII letters lowered, other ASCII to blanks, non-ASCII kept when alphanumeric,
// blanks collapsed ("Bakkerij De Vries B.V." -> "bakkerij de vries b v").
std::string normalise_supplier_text(std::string_view text);
// Full lower case, only alphanumerics kept ("Bakkerij De Vries B.V." -> "bakkerijdevriesbv").
std::string similarity_key(std::string_view text);
double jaro_winkler(std::string_view a, std::string_view b);

struct RuleSuggestion {
    std::string account_id;
    std::optional<std::uint8_t> vat_rate;
    std::optional<std::string> relation_id;
    std::string matched_pattern;
    std::optional<std::int64_t> times_used;
    std::string match_kind;                 // "exact" or "substring"
    std::optional<std::string> confidence;  // "high", "medium" or "low"
};

struct SupplierMatch {
    std::string relation_id;
    std::string relation_name;
    double score = 0;
};

// The first active rule (most used, then most recent) whose pattern equals or contains,
// or is contained in, the normalised supplier text.
Result<std::optional<RuleSuggestion>> suggest_from_supplier_rules(storage::Pool& pool, const std::string& company,
                                                                  const std::string& normalised);

std::optional<SupplierMatch> match_relation_by_name(std::string_view guess, const std::vector<Relation>& relations);
std::optional<SupplierMatch> match_relation_by_text(std::string_view raw_text, const std::vector<Relation>& relations);
std::optional<SupplierMatch> choose_relation_match(const std::optional<SupplierMatch>& by_name,
                                                   const std::optional<SupplierMatch>& by_text);

// The rules themselves.
struct OcrSupplierRule {
    std::string supplier_pattern;
    std::string account_id;
    std::optional<std::int64_t> vat_rate;
    std::optional<std::string> relation_id;
    std::int64_t times_used = 0;
    std::string last_used_at;
};

// Creates the rule of the pattern or, in the same statement, takes the new account,
// rate and relation and counts one more use. Answers the stored pattern.
// Refusal: Validation "supplier + account_id required".
Result<std::string> learn_supplier_rule(storage::Pool& pool, const std::string& company, std::string_view supplier,
                                        const std::string& account_id, std::optional<std::uint8_t> vat_rate,
                                        const std::optional<std::string>& relation_id);
// Every rule of the company (dismissed ones too), most used first; with a supplier text
// only those whose pattern contains its normalised form or lies within it.
Result<std::vector<OcrSupplierRule>> list_supplier_rules(storage::Pool& pool, const std::string& company,
                                                         const std::optional<std::string>& supplier);
// NotFound("OCR rule", pattern) when there is no such rule.
Result<void> delete_supplier_rule(storage::Pool& pool, const std::string& company, const std::string& pattern);
// Marks the rule dismissed now; answers the stored RFC 3339 time.
Result<std::string> dismiss_supplier_rule(storage::Pool& pool, const std::string& company, const std::string& pattern);

}  // namespace vorandel::api::ocr
