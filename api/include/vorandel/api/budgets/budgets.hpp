#pragma once
// Monthly budgets per ledger account: the grid of cells, the comparison with posted
// figures, the copy into another year and the mail about accounts over their budget.
// Every function works on the company its caller has settled.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::budgets {

// One cell of the grid; `amount` is the text as it was saved.
struct BudgetCell {
    std::string account_id;
    std::uint8_t month = 0;
    std::string amount;
    std::optional<std::string> note;
};

// Reads a budget amount sent by a client: plain exact decimal below 10^15 in size.
// Refusal: Validation "invalid amount: " and the reason.
Result<Decimal> parse_budget_amount(std::string_view text);

// Cells of one year by account id (byte order), then month.
Result<std::vector<BudgetCell>> list_budgets(storage::Pool& pool, const std::string& company, std::int32_t year);
// Creates or replaces one cell (amount and note together). Month 1..12
// ("error.invalid_month|month=N") and a readable amount are required.
Result<void> upsert_budget(storage::Pool& pool, const std::string& company, std::int32_t year,
                           const BudgetCell& cell);
// Applies the cells in order in one transaction: a month outside 1..12 is skipped, a
// blank amount removes the cell, anything else is upserted. Answers the upserts made.
Result<std::uint32_t> bulk_upsert_budgets(storage::Pool& pool, const std::string& company, std::int32_t year,
                                          const std::vector<BudgetCell>& cells);
Result<void> delete_budget(storage::Pool& pool, const std::string& company, std::int32_t year,
                           const std::string& account_id, std::uint8_t month);

struct MonthVariance {
    std::uint8_t month = 0;
    Decimal budget;
    Decimal actual;
    Decimal variance;  // budget - actual
};
struct AccountVariance {
    std::string account_id;
    std::string description;
    std::array<MonthVariance, 12> months;
    Decimal budget_total;
    Decimal actual_total;
    Decimal variance_total;
};
// Budget against posted actuals per account and month of one fiscal year: accounts with
// a budget or a posted line, in ascending id order.
Result<std::vector<AccountVariance>> build_budget_variance(storage::Pool& pool, const std::string& company,
                                                           std::int32_t year,
                                                           const std::optional<std::string>& account_id);

struct BudgetOverrun {
    std::string account_id;
    std::string description;
    Decimal budget;    // year to date, 2 decimals
    Decimal actual;    // year to date, 2 decimals
    Decimal pct_used;  // 1 decimal
};
// Accounts whose actual from January through `month` (0 counts as 1, above 12 as 12)
// reached `threshold_pct` per cent of a positive budget, highest percentage first.
Result<std::vector<BudgetOverrun>> collect_budget_overruns(storage::Pool& pool, const std::string& company,
                                                           std::int32_t year, std::uint8_t month,
                                                           const Decimal& threshold_pct);

struct CopyOutcome {
    std::uint64_t source_count = 0;
    std::uint64_t copied = 0;
};
// Copies one year's cells into another, each amount times `multiplier` (rounded half to
// even to 2 decimals when it has more), keeping or replacing the target's cells; all in
// one transaction. An amount that leaves the decimal range refuses the whole copy.
Result<CopyOutcome> copy_budgets(storage::Pool& pool, const std::string& company, std::int32_t source_year,
                                 std::int32_t target_year, const Decimal& multiplier, bool overwrite);

// The threshold setting `budget_alert_threshold_pct` of the company (100 when unset or unreadable).
Decimal alert_threshold(storage::Pool& pool, const std::string& company);

// Subject and body of the Dutch alert mail.
std::pair<std::string, std::string> build_budget_alert_text(std::int32_t year, std::uint8_t month,
                                                            const std::vector<BudgetOverrun>& overruns);

struct AlertOutcome {
    std::vector<BudgetOverrun> overruns;
    std::optional<std::string> recipient;  // none when nothing was over the threshold
};
// Mails the overruns through month `month` to `to` (else the setting `notification_email`).
// Nothing over the threshold: no mail and no recipient. No recipient at all:
// "error.notification_email_missing". A failed send: Storage "email failed: " and the reason.
Result<AlertOutcome> send_budget_alert_mail(storage::Pool& pool, const std::string& company, std::int32_t year,
                                            std::uint8_t month, const std::optional<std::string>& to);

}  // namespace vorandel::api::budgets
