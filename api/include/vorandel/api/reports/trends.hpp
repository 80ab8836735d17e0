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

Result<ReportJson> monthly_trend(const AppState& state, const MonthlyTrendQuery& query);
// Liquidity at the end of each period. The opening balance is the year's period-0 lines on
// the cash and bank accounts when there are any, else the lines of all earlier years.
Result<ReportJson> liquidity_trend(const AppState& state, const TrendYearQuery& query);
Result<ReportJson> missing_bookings(const AppState& state, const TrendYearQuery& query);

}  // namespace vorandel::api::reports
