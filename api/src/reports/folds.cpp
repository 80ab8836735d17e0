// Signed per-account folds of ledger lines and the order of the action items.

#include "vorandel/api/reports/folds.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>

namespace vorandel::api::reports {
namespace {

// Folds ledger lines into one signed total per account, or per account and year, with debits added
// and other sides subtracted, and orders action items for display. Rows come from a statement that
// the caller has prepared and bound, or from records already in memory; both go through the same
// signed addition. A missing or unreadable amount counts as zero, so the folds return totals
// without reporting an error.
Decimal read_amount(const std::optional<std::string>& text) {
    if (!text) return Decimal{};
    std::string_view t(*text);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    auto parsed = Decimal::parse(t);
    return parsed ? *parsed : Decimal{};
}

// Any side other than exactly "Debit" is subtracted. A debit of 100 and a credit of 30 leave 70,
// and an account with more credit than debit ends below zero.
void add_signed(Decimal& sum, std::string_view side, const std::optional<std::string>& amount) {
    const Decimal value = read_amount(amount);
    auto next = side == "Debit" ? sum.add(value) : sum.sub(value);
    if (next) sum = *next;  // a sum beyond the decimal range keeps its last value
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Lower ranks sort first. A severity that is not listed shares the last rank with "info".
int rank(const std::string& severity) {
    if (severity == "urgent") return 0;
    if (severity == "attention") return 1;
    return 2;
}

}  // namespace

// Mixes both parts of the key, so the same account in different years usually lands on different
// hash values; multiplying by 31 keeps the account and year parts from simply adding up.
std::size_t AccountYearHash::operator()(const std::pair<std::string, std::int32_t>& key) const noexcept {
    return std::hash<std::string>{}(key.first) * 31U + std::hash<std::int32_t>{}(key.second);
}

SignedSums sum_signed_amounts_by_account_from_rows(SQLite::Statement& rows) {
    SignedSums out;
    // Reads the statement to its end. The query must name its columns account_id, debit_credit and
    // amt, and it needs no ordering, since each row finds its total by key.
    while (rows.executeStep()) {
        add_signed(out[rows.getColumn("account_id").getString()], rows.getColumn("debit_credit").getString(),
                   optional_text(rows.getColumn("amt")));
    }
    return out;
}

SignedSums sum_signed_amounts_by_account(std::vector<SignedAmountRecord> records) {
    SignedSums out;
    // The account id is moved out of the record to become the key; side and amount are separate
    // fields and are unaffected by that move.
    for (auto& r : records) add_signed(out[std::move(r.account_id)], r.side, r.amount);
    return out;
}

SignedSumsByYear sum_signed_amounts_by_account_and_year(SQLite::Statement& rows) {
    SignedSumsByYear out;
    while (rows.executeStep()) {
        auto key = std::pair{rows.getColumn("account_id").getString(),
                             static_cast<std::int32_t>(rows.getColumn("fiscal_year").getInt64())};
        add_signed(out[std::move(key)], rows.getColumn("debit_credit").getString(), optional_text(rows.getColumn("amt")));
    }
    return out;
}

bool compare_action_items(const ActionItem& a, const ActionItem& b) {
    const int ra = rank(a.severity);
    const int rb = rank(b.severity);
    if (ra != rb) return ra < rb;
    // Within one rank the larger count comes first, and a missing count compares as 0. Equal items
    // compare false both ways, as a sort comparison requires.
    return a.count.value_or(0) > b.count.value_or(0);
}

void sort_action_items_by_severity(std::vector<ActionItem>& items) {
    std::stable_sort(items.begin(), items.end(), compare_action_items);
}

}  // namespace vorandel::api::reports
