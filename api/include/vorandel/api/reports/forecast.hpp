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

Result<ReportJson> liquidity_forecast(const AppState& state, const LiquidityForecastQuery& query);

}  // namespace vorandel::api::reports
