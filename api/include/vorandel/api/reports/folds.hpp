#pragma once
// Small operations shared with other areas: folding ledger lines into one signed sum per
// account (or per account and fiscal year), and the order of the start-screen action items.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vorandel/ledger/decimal.hpp"

namespace SQLite {
class Statement;
}

namespace vorandel::api::reports {

// A line as (account id, side, amount text). Debit adds, every other side subtracts.
struct SignedAmountRecord {
    std::string account_id;
    std::string side;
    std::optional<std::string> amount;
};

struct AccountYearHash {
    std::size_t operator()(const std::pair<std::string, std::int32_t>& key) const noexcept;
};

using SignedSums = std::unordered_map<std::string, Decimal>;
using SignedSumsByYear = std::unordered_map<std::pair<std::string, std::int32_t>, Decimal, AccountYearHash>;

// Folds the rows of a stepped statement with the columns `account_id`, `debit_credit` and
// `amt` (and `fiscal_year` for the yearly fold). An absent, empty or unreadable amount
// counts as 0 but still creates the key.
SignedSums sum_signed_amounts_by_account_from_rows(SQLite::Statement& rows);
SignedSums sum_signed_amounts_by_account(std::vector<SignedAmountRecord> records);
SignedSumsByYear sum_signed_amounts_by_account_and_year(SQLite::Statement& rows);

// One start-screen action item; its order reads only `severity` and `count`.
struct ActionItem {
    std::string type;
    std::string severity;  // "urgent", "attention", "info"
    std::optional<std::int64_t> count;
    std::string title_key;
    std::vector<std::pair<std::string, std::variant<std::int64_t, std::string>>> title_params;
    std::string action_url;
    bool expandable = false;
};

// "urgent" before "attention" before anything else; within a rank the larger count first.
bool compare_action_items(const ActionItem& a, const ActionItem& b);
// Stable sort by compare_action_items.
void sort_action_items_by_severity(std::vector<ActionItem>& items);

}  // namespace vorandel::api::reports
