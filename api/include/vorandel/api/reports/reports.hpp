#pragma once
// The financial reports of one company: trial balance, balance sheet, profit and loss,
// debtors and creditors, ageing, year comparison, key figures and the annual accounts
// bundle. Each report only reads the books and answers one JSON object; the account totals
// are summed in the database by the exact decimal aggregate, one row per group, and the
// relation reports add their lines exactly as they read them.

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

// The statements of the relation reports. What a relation owes at the end of fiscal year Y
// counts its posted lines on the accounts matching the company's pattern, of Y and of
// every year before it, in the base currency (the base amount when the line has one); the
// year-end close's opening bookings carry no relation, and an opening's line of an
// invoice that earlier years hold counts nothing, so nothing counts twice.
//
// The posted bookings of the fiscal years up to ?2, read from the year index alone.
inline constexpr const char* kPostedBookingsUpToYearSql =
    "SELECT id FROM transactions INDEXED BY idx_transactions_year_id "
    "WHERE company_id = ?1 AND fiscal_year <= ?2 AND is_posted = 1";
// The lines that carry a relation on the accounts matching ?2, relation by relation, read
// from the relation lines' index alone. Which of them count is decided by the bookings
// above: a booking looked up once per line would cost a read of the bookings for nearly
// every line, and every earlier year would multiply it.
inline constexpr const char* kRelationLinesSql =
    "SELECT tl.relation_id, tl.booking_date, tl.transaction_id, tl.debit_credit, "
    "COALESCE(tl.base_amount, tl.amount), tl.rowid FROM transaction_lines tl INDEXED BY idx_tl_relation_lines "
    "WHERE tl.company_id = ?1 AND tl.relation_id IS NOT NULL AND tl.account_id LIKE ?2";
// The lines (their row ids) of the posted openings of the fiscal years up to ?2 (period 0
// or an opening journal) that name a relation and an invoice whose item has lines in a
// year before the opening's: the earlier lines are what the relation owes on it, so these
// count nothing, as in the open items. The openings are found by period from the year
// index and by journal, and their lines by the booking's key.
const std::string& opening_lines_of_earlier_items_sql();
inline constexpr const char* kRelationNameSql = "SELECT name FROM relations WHERE company_id = ?1 AND id = ?2";
// Totals per account of the posted lines of transactions dated from ?2 through ?3, of
// whatever fiscal year, leaving out the bookings whose numbers the JSON array ?4 holds
// (the year-end close's closing bookings). The transactions of the dates are read by
// date, and each one's lines by its number (the lines' key), never by a broader index
// read again for every transaction.
inline constexpr const char* kAccountTotalsOfDatesSql =
    "SELECT tl.account_id, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) AS amt "
    "FROM transactions t INDEXED BY idx_transactions_date "
    "CROSS JOIN transaction_lines tl INDEXED BY sqlite_autoindex_transaction_lines_1 "
    "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.date >= ?2 AND t.date <= ?3 AND t.is_posted = 1 "
    "AND t.id NOT IN (SELECT value FROM json_each(?4)) "
    "GROUP BY tl.account_id, tl.debit_credit";
// The same over the lines of one fiscal year ?2, whatever their dates.
inline constexpr const char* kAccountTotalsOfYearSql =
    "SELECT tl.account_id, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) AS amt "
    "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 "
    "AND t.id NOT IN (SELECT value FROM json_each(?3)) "
    "GROUP BY tl.account_id, tl.debit_credit";

// ---- reports ----

// Debit, credit and balance per account that moved. A given `date` counts only the lines
// of transactions dated up to it; an unreadable one is refused ("error.invalid_date").
Result<ReportJson> trial_balance(const AppState& state, const ReportQuery& query);
// Balance accounts placed by the sign of their balance; `date` as for the trial balance.
Result<ReportJson> balance_sheet(const AppState& state, const ReportQuery& query);
// Profit-and-loss accounts split into revenue and expenses. Without dates: the lines of the
// fiscal year, labelled with its first and last day (its periods', else those its start
// month gives). A given `from`/`to` (the other bound defaulting to the fiscal year's)
// counts exactly the lines of transactions dated within that range, over every fiscal year
// the range touches; an unreadable one is refused. The year-end close's closing bookings
// never count: they carry the result to equity.
Result<ReportJson> profit_loss(const AppState& state, const ReportQuery& query);

enum class RelationSide : std::uint8_t { Debtors, Creditors };
// What each relation owes (or is owed) on the debtor (or creditor) accounts at the end of a
// fiscal year: its lines of that year and of every year before it.
Result<ReportJson> relation_balances(const AppState& state, const ReportQuery& query, RelationSide side);
// The same lines spread over four age bands by each line's transaction date, measured
// against today.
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
