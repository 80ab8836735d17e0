#pragma once
// Period-by-period views of one fiscal year (revenue and costs, liquidity) and the list of
// journals and months that may still miss bookings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/api/reports/reports.hpp"

namespace vorandel::api::reports {

struct MonthlyTrendQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::string> kind;
};
void describe_query(QueryDecoder& d, MonthlyTrendQuery& q);

// The liquidity trend and the missing bookings: a company and an optional fiscal year.
struct TrendYearQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
};
void describe_query(QueryDecoder& d, TrendYearQuery& q);

// Totals of periods 1..12 (index 0 = period 1) of the posted lines on profit-and-loss
// accounts whose id begins with `prefix`, opening journals left out. With `credit_positive`
// credit lines add and others subtract; otherwise debit lines add. The prefix is bound.
Result<std::array<Decimal, 12>> load_profit_loss_period_totals(const AppState& state, const std::string& company_id,
                                                               std::int32_t fiscal_year, const std::string& prefix,
                                                               bool credit_positive);

// The statements of the liquidity trend and the missing bookings, ?1 = company, ?2 = fiscal
// year. Each is written in the join order it must run in, whatever the planner knows of
// the tables: the liquidity statements start from the company's cash and bank accounts
// (ids beginning with 10 or 11) and seek each account's lines by account, then each
// line's transaction by number, so they read those accounts' lines once and never the
// company's other lines; the missing bookings seek each journal's transactions of the
// year by journal, not the whole year once per journal.
//
// Debit and credit totals of what the earlier years left on those accounts, ?3 = the
// fiscal year of the latest opening booking up to the year (storage::latest_opening_year_in;
// the smallest number when none): the lines of that year and of every later year before
// ?2, and the year's own opening lines (period 0) when it is itself that year. An opening
// booking carries the years before it, so those are never counted with it.
inline constexpr const char* kLiquidityOpeningSql =
    "SELECT tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) "
    "FROM ledger_accounts la "
    "CROSS JOIN transaction_lines tl ON tl.company_id = la.company_id AND tl.account_id = la.id "
    "CROSS JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "WHERE la.company_id = ?1 AND (la.id LIKE '10%' OR la.id LIKE '11%') AND t.is_posted = 1 "
    "AND t.fiscal_year >= ?3 AND (t.fiscal_year < ?2 OR (t.fiscal_year = ?2 AND t.period_number = 0)) "
    "GROUP BY tl.debit_credit";
// Debit and credit totals per period 1..13 of the year; period 13 (the year-end
// corrections) counts in the last period, so the last value is the cash at the year end
// that the next year opens with.
inline constexpr const char* kLiquidityMovementsSql =
    "SELECT t.period_number, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) "
    "FROM ledger_accounts la "
    "CROSS JOIN transaction_lines tl ON tl.company_id = la.company_id AND tl.account_id = la.id "
    "CROSS JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "WHERE la.company_id = ?1 AND (la.id LIKE '10%' OR la.id LIKE '11%') AND t.fiscal_year = ?2 "
    "AND t.is_posted = 1 AND t.period_number BETWEEN 1 AND 13 "
    "GROUP BY t.period_number, tl.debit_credit";
// Posted transactions per journal (of the types that should see bookings every month)
// and period 1..12; a journal without any has one row with a null period.
inline constexpr const char* kJournalMonthCountsSql =
    "SELECT j.id, j.description, j.journal_type, t.period_number, COUNT(t.id) FROM journals j "
    "LEFT JOIN transactions t INDEXED BY idx_transactions_journal_year "
    "ON t.company_id = j.company_id AND t.journal_id = j.id AND t.fiscal_year = ?2 "
    "AND t.is_posted = 1 AND t.period_number BETWEEN 1 AND 12 "
    "WHERE j.company_id = ?1 AND j.journal_type IN ('Bank','Purchase','Sales','Cash') "
    "GROUP BY j.id, t.period_number";

Result<ReportJson> monthly_trend(const AppState& state, const MonthlyTrendQuery& query);
// Liquidity at the end of each period. The opening balance is what the earlier years left
// on the cash and bank accounts, counted once: the latest opening booking up to the year
// and the lines after it, or, where no year has one, the lines of all earlier years.
Result<ReportJson> liquidity_trend(const AppState& state, const TrendYearQuery& query);
Result<ReportJson> missing_bookings(const AppState& state, const TrendYearQuery& query);

}  // namespace vorandel::api::reports
