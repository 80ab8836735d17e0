#pragma once
// The financial reports of one company: trial balance, balance sheet, profit and loss,
// debtors and creditors, ageing, year comparison, key figures and the annual accounts
// bundle. Each report only reads the books and answers one JSON object; the totals are
// summed in the database by the exact decimal aggregate, one row per group.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::reports {

using ReportJson = nlohmann::ordered_json;

// ---- query records of the report routes ----

struct ReportQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::string> date;
    std::optional<std::string> from;
    std::optional<std::string> to;
};
void describe_query(QueryDecoder& d, ReportQuery& q);

// The ageing query (`company_id`, `fiscal_year`, `type`) is the shared record.
using api::AgingQuery;

struct YearComparisonQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> year1;
    std::optional<std::int32_t> year2;
};
void describe_query(QueryDecoder& d, YearComparisonQuery& q);

// The current calendar year of the server's local clock (2025 when it cannot be read).
std::int32_t current_local_year();

// ---- reports ----

// Debit, credit and balance per account that moved. A given `date` counts only the lines
// of transactions dated up to it; an unreadable one is refused ("error.invalid_date").
Result<ReportJson> trial_balance(const AppState& state, const ReportQuery& query);
// Balance accounts placed by the sign of their balance; `date` as for the trial balance.
Result<ReportJson> balance_sheet(const AppState& state, const ReportQuery& query);
// Profit-and-loss accounts split into revenue and expenses. A given `from`/`to` counts the
// lines of transactions dated within that range; an unreadable one is refused.
Result<ReportJson> profit_loss(const AppState& state, const ReportQuery& query);

enum class RelationSide : std::uint8_t { Debtors, Creditors };
// Open balance per relation on the debtor (or creditor) accounts of a fiscal year.
Result<ReportJson> relation_balances(const AppState& state, const ReportQuery& query, RelationSide side);
// The same lines spread over four age bands by transaction date, measured against today.
Result<ReportJson> aging(const AppState& state, const AgingQuery& query);
// Two fiscal years side by side per account.
Result<ReportJson> year_comparison(const AppState& state, const YearComparisonQuery& query);
// Revenue, expenses, profit and the count of mail messages still pending.
Result<ReportJson> stats(const AppState& state, const ReportQuery& query);
// The trial balance, balance sheet, profit and loss, debtors and creditors in one object.
Result<ReportJson> annual_accounts(const AppState& state, const ReportQuery& query);

// "12.3" for 12.39, "-12.3" for -12.39, "-0.0" for -0.04: one fraction digit, cut toward zero.
std::string percentage_text(const Decimal& value);

}  // namespace vorandel::api::reports
