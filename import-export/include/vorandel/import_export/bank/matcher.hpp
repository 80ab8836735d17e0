#pragma once
// Proposes a relation, ledger account, confidence and open invoice for every bank line.
// Pure: the caller loads rules, relations, templates and open items beforehand.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/import_export/bank/statement.hpp"

namespace vorandel::bank {

struct BankMatchRule {
    std::string id;
    std::string name;
    std::int64_t priority = 100;
    std::optional<std::string> counterparty_iban_pattern;
    std::optional<std::string> counterparty_name_pattern;
    std::optional<std::string> description_pattern;
    std::optional<Decimal> amount_min;
    std::optional<Decimal> amount_max;
    std::string direction = "any";
    std::string target_account_id;
    std::optional<std::string> target_relation_id;
    float confidence_override = 0.95F;
    std::string match_mode = "like";
};

struct MatchRelation {
    std::string id;
    std::string name;
    std::vector<std::string> ibans;
};

struct MatchTemplate {
    std::string account_id;
    std::optional<std::string> match_name_contains;
    std::optional<std::string> match_iban;
    std::optional<std::string> match_description_contains;
    std::optional<std::string> relation_id;
};

struct MatchOpenItem {
    std::string relation_id;
    std::string invoice_ref;
    Decimal open_amount;
};

inline constexpr float kConfidenceRelationIban = 0.9F;
inline constexpr float kConfidenceRelationName = 0.6F;
inline constexpr float kConfidenceTemplate = 0.7F;
inline constexpr float kConfidenceDefault = 0.1F;
inline constexpr float kConfidenceInvoiceInText = 0.95F;
inline constexpr float kConfidenceSingleAmount = 0.85F;

void suggest_bank_entry_matches(std::vector<BankEntry>& entries, const std::vector<MatchRelation>& relations,
                                const std::vector<MatchTemplate>& templates, const std::vector<BankMatchRule>& rules,
                                std::string_view default_debit_account, std::string_view default_credit_account);

// Ties each line to the open item it pays: the one whose invoice reference is the line's
// payment reference (of the line's relation, else of any relation, whose relation the line
// then takes); else, among the items of the line's relation, the one whose invoice reference
// the description holds, else the one with the line's amount.
void match_entries_to_open_items(std::vector<BankEntry>& entries, const std::vector<MatchOpenItem>& open_items);

// What the matcher compares lines with: the company's relations, booking templates, rules,
// default accounts and open items.
struct MatchInputs {
    std::vector<MatchRelation> relations;
    std::vector<MatchTemplate> templates;
    std::vector<BankMatchRule> rules;
    std::vector<MatchOpenItem> open_items;
    std::string default_debit_account;
    std::string default_credit_account;
};

// The matcher prepared once for many lines, which it then takes one at a time as they are
// read: each line gets what suggest_bank_entry_matches and then match_entries_to_open_items
// give it (neither looks at any other line).
class BankLineMatcher {
public:
    explicit BankLineMatcher(MatchInputs inputs);
    ~BankLineMatcher();
    BankLineMatcher(const BankLineMatcher&) = delete;
    BankLineMatcher& operator=(const BankLineMatcher&) = delete;

    void match(BankEntry& entry) const;

private:
    struct Prepared;
    std::unique_ptr<Prepared> prepared_;
};

// Mode "regex": RE2, case-insensitive, unanchored; a pattern that does not compile matches
// nothing. Any other mode: "like" with % as the only wildcard, case-insensitive.
bool match_bank_rule_pattern(std::string_view mode, std::string_view pattern, std::string_view text);

// Whether a regular expression compiles (rule validation uses the same engine as matching).
bool bank_regex_is_valid(std::string_view pattern, std::string* error = nullptr);

}  // namespace vorandel::bank
