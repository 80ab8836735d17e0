// How SQLite runs the report statements that read a company's lines, on the schema as the
// migrations leave it and without planner statistics (as after an import of a year of
// books): each must seek what it needs by the narrow index, never read the company's lines
// once per row of another table or by the company or a date range alone.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/custom_reports/custom_reports.hpp"
#include "vorandel/api/reports/forecast.hpp"
#include "vorandel/api/reports/trends.hpp"
#include "vorandel/storage/decimal_sum.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

using namespace vorandel;
using test_support::expect_plan;
using test_support::UnanalyzedSchema;
namespace fs = std::filesystem;

namespace {

// Takes a configuration the way a report request would go: parse, date range, columns, statement,
// keeping only the SQL text. The range is worked out once and given to both the columns and the
// statement, so the two cover the same dates. EXPECT_TRUE does not stop the function, hence the
// early return: without it an unreadable configuration would be dereferenced on the next line.
std::string custom_report_sql(const char* config_json) {
    auto config = api::custom_reports::parse_report_config(config_json);
    EXPECT_TRUE(config.has_value()) << config_json;
    if (!config) return {};
    const auto [from, to] = api::custom_reports::report_date_range(*config);
    const auto columns = api::custom_reports::build_report_columns(config->columns, from, to);
    return api::custom_reports::report_lines_statement("default", *config, columns, from, to).sql;
}

// Holds its SQL as an owned string. Several cases are built from temporaries, such as
// latest_opening_year_sql().c_str(), whose buffer is gone once the list is built, while the loop
// reads the text later.
struct PlanCase {
    std::string name;
    std::string sql;
    std::vector<std::string> expected;   // patterns that each match a plan row
    std::vector<std::string> forbidden;  // patterns that match no plan row
};

// Lines or transactions read by the company alone, or scanned whole.
const std::vector<std::string> kNeverInAnyPlan = {
    R"(^SCAN (tl|t)\b)",
    R"(^SEARCH (tl|t) .*\(company_id=\?\)$)",
};

// The \w+ accepts whichever index starts with idx_tl_account_, covering or not. The closing \)$
// demands that the seek ends at account_id=?, so a range over accounts (account_id>?) does not
// match.
const char* const kLinesByAccount = R"(^SEARCH tl USING .*INDEX idx_tl_account_\w+ \(company_id=\? AND account_id=\?\)$)";
// Left open at the end and with an optional fiscal_year, so both (company_id=? AND id=?) and
// (company_id=? AND fiscal_year=? AND id=?) match.
const char* const kTransactionByNumber = R"(^SEARCH t USING .*\(company_id=\? AND (fiscal_year=\? AND )?id=\?)";
const char* const kLinesOfTransaction =
    R"(^SEARCH tl USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND transaction_id=\?\)$)";

// The cases expect two opposite join orders. Liquidity and forecast statements find lines by
// account and then each line's transaction by number, so a seek by period or date is mostly
// forbidden there. Custom reports start from the transactions of a date range and fetch each one's
// lines by transaction number, so for them the account indexes are forbidden.
TEST(ReportQueryPlans, ReportsSeekTheLinesTheyNeed) {
    UnanalyzedSchema database;
    const std::vector<PlanCase> cases = {
        {"liquidity trend, opening balance",
         api::reports::kLiquidityOpeningSql,
         {kLinesByAccount, kTransactionByNumber},
         {"idx_transactions_period", "idx_transactions_date", "account_id>"}},
        {"latest opening booking, one seek per fiscal year",
         storage::latest_opening_year_sql().c_str(),
         {R"(^SEARCH (transactions|b) USING COVERING INDEX idx_transactions_\w+ \(company_id=\? AND fiscal_year<\?\)$)",
          R"(^SEARCH o USING INDEX idx_transactions_period \(company_id=\? AND fiscal_year=\? AND period_number=\?\)$)"},
         {R"(^SCAN (transactions|b|o)\b)", R"(^SEARCH (transactions|b|o) .*\(company_id=\?\)$)"}},
        {"liquidity trend, movements per period",
         api::reports::kLiquidityMovementsSql,
         {kLinesByAccount, kTransactionByNumber},
         {"idx_transactions_period", "idx_transactions_date", "account_id>"}},
        {"missing bookings, transactions per journal and period",
         api::reports::kJournalMonthCountsSql,
         {R"(^SEARCH t USING INDEX idx_transactions_journal_year \(company_id=\? AND journal_id=\? AND fiscal_year=\?\))"},
         {"idx_transactions_period"}},
        {"liquidity forecast, starting balance",
         api::reports::kForecastStartingBalanceSql,
         {kLinesByAccount, kTransactionByNumber},
         {"idx_transactions_date", "idx_transaction_lines_date"}},
        {"liquidity forecast, open receivables and payables",
         api::reports::forecast_open_items_sql().c_str(),
         {kLinesByAccount, kTransactionByNumber},
         {"idx_transaction_lines_date"}},
        {"custom report, rows per account",
         custom_report_sql(R"({"rows":{"type":"account"},"columns":{"type":"total"}})"),
         {R"(^SEARCH t USING INDEX idx_transactions_date \(company_id=\? AND date>\? AND date<\?\)$)", kLinesOfTransaction},
         {"idx_tl_account_"}},
        {"custom report, rows per journal of chosen journals, months",
         custom_report_sql(R"({"rows":{"type":"journal"},"columns":{"type":"period","granularity":"month"},)"
                           R"("filter":{"journal_ids":["BANK","MEMO"]}})"),
         {R"(^SEARCH t USING INDEX idx_transactions_date )", kLinesOfTransaction},
         {"idx_tl_account_"}},
        {"custom report, rows per dimension value",
         custom_report_sql(R"({"rows":{"type":"dimension","dimension_id":"dim_1"},"columns":{"type":"total"}})"),
         {R"(^SEARCH t USING INDEX idx_transactions_date )", kLinesOfTransaction},
         {"idx_tl_account_"}},
    };
    for (const auto& c : cases) {
        // Names the case in failures that are reported from inside expect_plan.
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's forbidden patterns do not leak into the
        // next. The first case ends up with five: the two shared ones and its own three. The
        // shared patterns know only the aliases tl and t, which is why the opening booking case
        // brings its own for transactions, b and o.
        std::vector<std::string> never = kNeverInAnyPlan;
        never.insert(never.end(), c.forbidden.begin(), c.forbidden.end());
        expect_plan(database.db(), c.sql, c.expected, never);
    }
}

}  // namespace
