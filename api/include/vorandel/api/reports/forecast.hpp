#pragma once
// The week-by-week forecast of the cash and bank balance from today's booked balance, the
// open receivables and payables and the coming runs of recurring booking templates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/api/reports/reports.hpp"

namespace vorandel::api::reports {

// `company_id`, `weeks` and `payment_days`: the shared record.
using api::LiquidityForecastQuery;

// The effect of one run of a template on the cash and bank accounts (ids "10…", "11…"):
// debits add, credits subtract; lines that are not a JSON array give zero.
Decimal liquid_effect_of_template_lines(std::string_view lines_json);

// The forecast's statements, ?1 = company. Both start from the company's accounts whose
// ids they select and seek each account's lines by account, then each line's transaction
// by number: they read the lines of those accounts only, whatever the planner knows of
// the tables.
//
// Debit and credit totals of the posted lines on the cash and bank accounts (ids "10…",
// "11…") of transactions dated up to ?2 in fiscal year ?3 and later, ?3 being the year of
// the latest opening booking dated up to ?2 (storage::latest_opening_year_in; the smallest
// number when none): that booking carries the years before it, which therefore never
// count with it.
inline constexpr const char* kForecastStartingBalanceSql =
    "SELECT tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) "
    "FROM ledger_accounts la "
    "CROSS JOIN transaction_lines tl ON tl.company_id = la.company_id AND tl.account_id = la.id "
    "CROSS JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "WHERE la.company_id = ?1 AND (la.id LIKE '10%' OR la.id LIKE '11%') AND t.is_posted = 1 AND t.date <= ?2 "
    "AND t.fiscal_year >= ?3 GROUP BY tl.debit_credit";
// Per receivable or payable account (ids "13…", "16…"), relation, invoice and side: the
// total and the latest line date of the posted lines of the items as the open items count
// them: a line of a year's opening (period 0 or an opening journal) only where no earlier
// year holds its item.
const std::string& forecast_open_items_sql();

Result<ReportJson> liquidity_forecast(const AppState& state, const LiquidityForecastQuery& query);

}  // namespace vorandel::api::reports
