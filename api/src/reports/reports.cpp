// The statement reports (trial balance, balance sheet, profit and loss), the relation
// reports (debtors, creditors, ageing), the year comparison, the key figures and the
// annual accounts bundle.
//
// Account totals come from grouped statements that add the amounts with the exact decimal
// aggregate; the program only walks one row per account. The relation reports read the
// lines that carry a relation from their own index and add them exactly here.

#include "vorandel/api/reports/reports.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/api/yearend/yearend.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::reports {

// Decoding sets no defaults: an absent field stays empty and the report that uses it decides. Here
// `date` serves the trial balance and the balance sheet, while `from` and `to` serve the profit
// and loss.
void describe_query(QueryDecoder& d, ReportQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("fiscal_year", q.fiscal_year)
        .optional("date", q.date)
        .optional("from", q.from)
        .optional("to", q.to);
}

void describe_query(QueryDecoder& d, YearComparisonQuery& q) {
    d.optional("company_id", q.company_id).optional("year1", q.year1).optional("year2", q.year2);
}

// The formatted year must be read as a number to its very last character; anything else gives the
// fixed fallback year instead of an error, as the return type has no room for one.
std::int32_t current_local_year() {
    const std::string text = format_local_time(std::chrono::system_clock::now(), "%Y");
    std::int32_t year = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
    if (ec != std::errc{} || end != text.data() + text.size()) return 2025;
    return year;
}

namespace {

using Json = ReportJson;
using perf::BalancesByAccount;
using perf::DebitCreditTotals;

// An absent company means the one with the id "default". An id given as empty text is kept as it
// is.
std::string company_of(const std::optional<std::string>& company) { return company.value_or("default"); }

CoreError out_of_range(const DecimalError& e) { return CoreError::storage("report total out of range: " + e.message); }

// The total is replaced only after the addition succeeded, so an overflow leaves it at its last
// good value and comes back as a storage error.
Result<void> accumulate(Decimal& total, const Decimal& amount) {
    auto sum = total.add(amount);
    if (!sum) return fail(out_of_range(sum.error()));
    total = *sum;
    return {};
}

Result<Decimal> difference(const Decimal& a, const Decimal& b) {
    auto diff = a.sub(b);
    if (!diff) return fail(out_of_range(diff.error()));
    return *diff;
}

// A date given in the query must read; an absent one leaves the default to the caller.
Result<std::optional<Date>> given_date(const std::optional<std::string>& text, const char* field) {
    if (!text) return std::optional<Date>{};
    auto date = parse_date(*text);
    if (!date) return fail(CoreError::validation(std::string("error.invalid_date|field=") + field));
    return std::optional<Date>{*date};
}

// NULL counts as zero. An integer or floating point value is refused rather than converted,
// because a binary float may already have lost digits that the decimal sum is meant to keep.
Result<Decimal> read_total(const SQLite::Column& column) {
    if (column.getType() == SQLITE_NULL) return Decimal{};
    if (column.getType() != SQLITE_TEXT) return fail(CoreError::storage("report total is not decimal text"));
    auto parsed = Decimal::parse(column.getString());
    if (!parsed) return fail(CoreError::storage("report total '" + column.getString() + "' is not a decimal"));
    return *parsed;
}

// A side other than exactly "Debit" or "Credit" adds to neither total here and raises no error.
// The relation reports differ: they count such a line as credit.
Result<void> add_to_side(DebitCreditTotals& totals, std::string_view side, const Decimal& amount) {
    if (side == "Debit") return accumulate(totals.debit, amount);
    if (side == "Credit") return accumulate(totals.credit, amount);
    return {};
}

// Folds the rows (account, side, total) of a grouped statement into totals per account.
Result<BalancesByAccount> read_account_totals(SQLite::Statement& q) {
    BalancesByAccount out;
    while (q.executeStep()) {
        const std::string account = q.getColumn(0).getString();
        const std::string side = q.getColumn(1).getString();
        auto amount = read_total(q.getColumn(2));
        if (!amount) return fail(amount.error());
        // The lookup creates the account's entry at zero the first time, so its debit row and its
        // credit row meet in one entry, and an account with one side keeps zero on the other.
        if (auto added = add_to_side(out[account], side, *amount); !added) return fail(added.error());
    }
    return out;
}

// Totals per account of the posted lines of one fiscal year whose transaction is dated up
// to `to` (the trial balance and the balance sheet at a date). Without it, the batched
// year read.
Result<BalancesByAccount> load_account_totals(const AppState& state, const std::string& company, std::int32_t year,
                                              const std::optional<Date>& to) {
    if (!to) return perf::load_balances_by_account(*state.pool, company, year, std::nullopt);
    // A line counts with its base amount, or with its plain amount when it has none. The date
    // narrows the fiscal year and does not replace it: year 2024 with date 2024-06-30 takes lines
    // booked in fiscal year 2024 and dated up to that day, and none of fiscal year 2023.
    const std::string sql =
        "SELECT tl.account_id, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) AS amt "
        "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND t.date <= ?3 "
        "GROUP BY tl.account_id, tl.debit_credit";
    return storage::with_connection<BalancesByAccount>(*state.pool, [&](SQLite::Database& db) -> Result<BalancesByAccount> {
        storage::CachedStatement q(db, sql);
        q->bind(1, company);
        q->bind(2, year);
        q->bind(3, format_date(*to));
        return read_account_totals(*q);
    });
}

// The first and last day of a fiscal year: those of its periods when it has them, else
// those its start month gives (1 January to 31 December for a calendar year).
struct FiscalYearDays {
    std::optional<storage::FiscalYearBounds> bounds;  // none when a day lies beyond the calendar
    unsigned start_month = 1;
};

// Reads the bounds and the start month over one connection. The start month is kept beside the
// bounds because a refusal must name a day even when there are no bounds to take it from.
Result<FiscalYearDays> fiscal_year_days(const AppState& state, const std::string& company, std::int32_t year) {
    return storage::with_connection<FiscalYearDays>(*state.pool, [&](SQLite::Database& db) -> Result<FiscalYearDays> {
        auto bounds = storage::fiscal_year_bounds_in(db, company, year);
        if (!bounds) return fail(bounds.error());
        return FiscalYearDays{*bounds, storage::fiscal_year_start_month_in(db, company)};
    });
}

// A day a report can be labelled with: one of a four-digit year.
bool labelled_day(const Date& date) {
    const int year = static_cast<int>(date.year());
    return year >= 0 && year <= 9999;
}

// The year is 64 bits wide because the last day of a fiscal year can lie in the calendar year
// after it, one past the largest 32-bit year.
CoreError day_refused(std::int64_t year, unsigned month, unsigned day) {
    return CoreError::validation("error.invalid_date|year=" + std::to_string(year) + "&month=" + std::to_string(month) +
                                 "&day=" + std::to_string(day));
}

// The first or last day of the year; one that cannot be labelled is refused, naming it.
Result<Date> first_day_of(const FiscalYearDays& days, std::int32_t year) {
    if (days.bounds && labelled_day(days.bounds->first_day)) return days.bounds->first_day;
    return fail(day_refused(year, days.start_month, 1));
}

Result<Date> last_day_of(const FiscalYearDays& days, std::int32_t year) {
    if (days.bounds && labelled_day(days.bounds->last_day)) return days.bounds->last_day;
    // The day before the next fiscal year's first day, in the calendar year after unless
    // the year starts in January.
    const unsigned month = days.start_month == 1 ? 12 : days.start_month - 1;
    // With start month 7 and year 2024 the month is 6, the year 2025 and the day 30. With start
    // month 1 it is 31 December of the year itself. The sum is widened first so that the largest
    // 32-bit year does not overflow.
    const std::int64_t last_year = days.start_month == 1 ? year : static_cast<std::int64_t>(year) + 1;
    const unsigned day = static_cast<unsigned>(
        std::chrono::year_month_day_last{std::chrono::year{2001}, std::chrono::month_day_last{std::chrono::month{month}}}
            .day());
    return fail(day_refused(last_year, month, day));
}

// The fiscal year that holds today, as a booking dated today is placed: the year of the
// periods that hold it, else the one its start month gives (the calendar year for a
// calendar-year company).
std::int32_t current_fiscal_year(const AppState& state, const std::string& company) {
    const Date today = local_today();
    auto year = storage::with_connection<std::int32_t>(*state.pool, [&](SQLite::Database& db) -> Result<std::int32_t> {
        auto holding = storage::fiscal_periods_holding(db, company, today);
        // When several periods hold today the first one decides. A failed period read and an empty
        // list are treated alike: both fall through to the start month.
        if (holding && !holding->empty()) return holding->front().fiscal_year;
        return storage::fiscal_place_of(today, storage::fiscal_year_start_month_in(db, company)).fiscal_year;
    });
    // If the read fails as a whole, the company is placed as one whose year starts in January, so
    // callers get a year in every case and need no error path.
    return year ? *year : storage::fiscal_place_of(today, 1).fiscal_year;
}

// The numbers of the closing bookings the year-end close made (of one fiscal year, or of
// every year), as a JSON array for the statements that leave them out, read from the close's
// own marks as the close reads them.
Result<std::string> closing_booking_ids(const AppState& state, const std::string& company,
                                        std::optional<std::int32_t> year) {
    // The array is handed to the statements as one text parameter, which lets a single cached
    // statement serve a list of any length. Without a closing booking the text is "[]", not an
    // empty string.
    return storage::with_connection<std::string>(*state.pool, [&](SQLite::Database& db) -> Result<std::string> {
        Json ids = Json::array();
        if (year) {
            auto marker = storage::year_end_marker_in(db, company, *year);
            if (!marker) return std::unexpected(marker.error());
            if (marker->closing_id) ids.push_back(*marker->closing_id);
            return ids.dump();
        }
        auto markers = storage::year_end_markers_in(db, company);
        if (!markers) return std::unexpected(markers.error());
        for (const auto& marker : *markers) {
            if (marker.closing_id) ids.push_back(*marker.closing_id);
        }
        return ids.dump();
    });
}

// Totals per account for a profit and loss: the lines of fiscal year `year`, or (with
// dates) of every transaction dated within [from, to], the closing bookings left out.
Result<BalancesByAccount> load_profit_loss_totals(const AppState& state, const std::string& company,
                                                  std::int32_t year, const std::optional<std::pair<Date, Date>>& dates) {
    // A span of dates can touch several fiscal years, so the closings of all years are collected
    // for it. For a plain fiscal year the closing of that year is enough.
    auto closing = closing_booking_ids(state, company, dates ? std::nullopt : std::optional<std::int32_t>{year});
    if (!closing) return fail(closing.error());
    return storage::with_connection<BalancesByAccount>(*state.pool, [&](SQLite::Database& db) -> Result<BalancesByAccount> {
        // The two statements number their parameters differently: with dates the closing numbers
        // are ?4, after both days, and for a year they are ?3.
        if (dates) {
            storage::CachedStatement q(db, kAccountTotalsOfDatesSql);
            q->bind(1, company);
            q->bind(2, format_date(dates->first));
            q->bind(3, format_date(dates->second));
            q->bind(4, *closing);
            return read_account_totals(*q);
        }
        storage::CachedStatement q(db, kAccountTotalsOfYearSql);
        q->bind(1, company);
        q->bind(2, year);
        q->bind(3, *closing);
        return read_account_totals(*q);
    });
}

// The reports walk this list and look up balances by account id, so a balance whose account is not
// in the list appears in no line and no total. An empty type asks for accounts of all types.
Result<std::vector<LedgerAccount>> list_accounts(const AppState& state, const std::string& company,
                                                 std::optional<AccountType> type) {
    LedgerAccountFilter filter;
    filter.account_type = type;
    ListParams params;
    params.page = 1;
    params.per_page = 10000;
    auto page = storage_from_state(state).accounts().list_ledger_accounts_page(company, filter, params);
    if (!page) return fail(page.error());
    return std::move(page->items);
}

// An account without an entry had no lines in the totals read, so it is given zero on both sides
// instead of being treated as an error.
DebitCreditTotals totals_of(const BalancesByAccount& balances, const std::string& id) {
    auto it = balances.find(id);
    return it == balances.end() ? DebitCreditTotals{} : it->second;
}

// Accounts split by the sign of debit minus credit. Both lists and both totals hold amounts
// without a sign, so the meaning of a side lies in which member it is in; callers name them assets
// and liabilities, or expenses and revenue.
struct Placed {
    std::vector<Json> positive;
    std::vector<Json> negative;
    Decimal total_positive;
    Decimal total_negative;
};

// Places every account with a non-zero balance by its sign; amounts never negative.
Result<Placed> place_by_sign(const std::vector<LedgerAccount>& accounts, const BalancesByAccount& balances,
                             bool with_category) {
    Placed out;
    for (const auto& account : accounts) {
        const auto totals = totals_of(balances, account.id);
        auto balance = difference(totals.debit, totals.credit);
        if (!balance) return fail(balance.error());
        // An account with debit 100 and credit 100 leaves no line here, although the trial balance
        // still shows its movement.
        if (balance->is_zero()) continue;
        const bool positive = balance->is_positive();
        // Debit 300 and credit 500 give a balance of -200, which is stored as 200 on the negative
        // side.
        const Decimal amount = positive ? *balance : balance->negated();
        Json line = Json::object();
        line["account_id"] = account.id;
        line["description"] = account.description;
        line["amount"] = amount.to_string();
        if (with_category && account.category) line["category"] = *account.category;
        (positive ? out.positive : out.negative).push_back(std::move(line));
        // The amount goes to the total of the same side as its line, so each total equals the sum
        // of the lines in its list.
        if (auto added = accumulate(positive ? out.total_positive : out.total_negative, amount); !added) {
            return fail(added.error());
        }
    }
    return out;
}

// Moves the lines out of the vector, so a list can be turned into an array once. The totals are
// kept apart from it and stay usable.
Json array_of(std::vector<Json>& lines) {
    Json out = Json::array();
    for (auto& line : lines) out.push_back(std::move(line));
    return out;
}

// The date a trial balance or balance sheet is drawn up to: the given one, else today.
Result<std::optional<Date>> report_date(const ReportQuery& query) { return given_date(query.date, "date"); }

}  // namespace

Result<ReportJson> trial_balance(const AppState& state, const ReportQuery& query) {
    const std::string company = company_of(query.company_id);
    // The default year is the one that holds today, even when a date is given. A report at a date
    // in an earlier fiscal year therefore needs that fiscal_year in the query as well.
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    auto date = report_date(query);
    if (!date) return fail(date.error());
    auto accounts = list_accounts(state, company, std::nullopt);
    if (!accounts) return fail(accounts.error());
    // An absent date is passed on as empty and not as today, which picks the batched year read
    // instead of the statement with a date limit.
    auto balances = load_account_totals(state, company, year, *date);
    if (!balances) return fail(balances.error());

    Json lines = Json::array();
    Decimal total_debit;
    Decimal total_credit;
    for (const auto& account : *accounts) {
        const auto totals = totals_of(*balances, account.id);
        // The test looks at both sides and not at the balance: an account with debit 100 and
        // credit 100 keeps its line, with balance zero.
        if (totals.debit.is_zero() && totals.credit.is_zero()) continue;
        auto balance = difference(totals.debit, totals.credit);
        if (!balance) return fail(balance.error());
        // The totals add the gross sides, not the balances. With bookings that balance and all
        // their accounts listed, the two totals come out equal.
        if (auto a = accumulate(total_debit, totals.debit); !a) return fail(a.error());
        if (auto a = accumulate(total_credit, totals.credit); !a) return fail(a.error());
        Json line = Json::object();
        line["account_id"] = account.id;
        line["description"] = account.description;
        line["account_type"] = std::string(to_string(account.account_type));
        line["debit"] = totals.debit.to_string();
        line["credit"] = totals.credit.to_string();
        line["balance"] = balance->to_string();
        lines.push_back(std::move(line));
    }
    Json out = Json::object();
    out["company_id"] = company;
    out["date"] = format_date(date->value_or(local_today()));
    out["lines"] = std::move(lines);
    out["total_debit"] = total_debit.to_string();
    out["total_credit"] = total_credit.to_string();
    return out;
}

Result<ReportJson> balance_sheet(const AppState& state, const ReportQuery& query) {
    const std::string company = company_of(query.company_id);
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    auto date = report_date(query);
    if (!date) return fail(date.error());
    // Accounts of the profit and loss type are left out, so the result of a year shows as the gap
    // between the two totals. One sale of 100 on account gives assets of 100 and liabilities of 0;
    // the other 100 sits on a revenue account.
    auto accounts = list_accounts(state, company, AccountType::Balance);
    if (!accounts) return fail(accounts.error());
    auto balances = load_account_totals(state, company, year, *date);
    if (!balances) return fail(balances.error());
    auto placed = place_by_sign(*accounts, *balances, false);
    if (!placed) return fail(placed.error());

    Json out = Json::object();
    out["company_id"] = company;
    out["date"] = format_date(date->value_or(local_today()));
    // The sign of the balance decides the side, not the nature of the account: a bank account with
    // a credit balance of 50 is listed under the liabilities with 50.
    out["assets"] = array_of(placed->positive);
    out["liabilities"] = array_of(placed->negative);
    out["total_assets"] = placed->total_positive.to_string();
    out["total_liabilities"] = placed->total_negative.to_string();
    return out;
}

Result<ReportJson> profit_loss(const AppState& state, const ReportQuery& query) {
    const std::string company = company_of(query.company_id);
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    auto from = given_date(query.from, "from");
    if (!from) return fail(from.error());
    auto to = given_date(query.to, "to");
    if (!to) return fail(to.error());
    // A bound not given is the fiscal year's own first or last day.
    auto days = fiscal_year_days(state, company, year);
    // The bounds of the year are read even when both dates are given, so a failure here fails the
    // report. A day that cannot be labelled is refused only where it is needed to fill in a
    // missing bound.
    if (!days) return fail(days.error());
    Date from_date{};
    if (*from) {
        from_date = **from;
    } else {
        auto first = first_day_of(*days, year);
        if (!first) return fail(first.error());
        from_date = *first;
    }
    Date to_date{};
    if (*to) {
        to_date = **to;
    } else {
        auto last = last_day_of(*days, year);
        if (!last) return fail(last.error());
        to_date = *last;
    }
    auto accounts = list_accounts(state, company, AccountType::ProfitLoss);
    if (!accounts) return fail(accounts.error());
    // Given dates are the span counted, whatever fiscal years it touches: never a part of
    // it under its label. Without them the report is the fiscal year's.
    std::optional<std::pair<Date, Date>> span;
    // One given date is enough to switch to the span. With `from` 2024-03-01 in calendar year 2024
    // the span runs to 2024-12-31 and is read by transaction date, not by fiscal year.
    if (*from || *to) span = std::pair{from_date, to_date};
    auto balances = load_profit_loss_totals(state, company, year, span);
    if (!balances) return fail(balances.error());
    // Debit balances are expenses, credit balances revenue.
    auto placed = place_by_sign(*accounts, *balances, true);
    if (!placed) return fail(placed.error());
    // Revenue minus expenses: revenue of 500 and expenses of 300 give 200. A loss comes out
    // negative, the one figure of this report that can carry a sign.
    auto net = difference(placed->total_negative, placed->total_positive);
    if (!net) return fail(net.error());

    Json out = Json::object();
    out["company_id"] = company;
    out["from_date"] = format_date(from_date);
    out["to_date"] = format_date(to_date);
    out["revenue"] = array_of(placed->negative);
    out["expenses"] = array_of(placed->positive);
    out["total_revenue"] = placed->total_negative.to_string();
    out["total_expenses"] = placed->total_positive.to_string();
    out["net_result"] = net->to_string();
    return out;
}

// Gives the rowids of posted opening lines, from period 0 or a journal of type 'Opening', that
// carry a relation and an invoice reference and for which the appended condition finds a match.
// UNION keeps a booking that meets both conditions from appearing twice. SQLite refuses to prepare
// a statement whose INDEXED BY index is gone, so renaming one of these indexes breaks the relation
// reports. CROSS JOIN makes SQLite read the journals first. The text is built once, and the
// reference stays valid for the life of the program.
const std::string& opening_lines_of_earlier_items_sql() {
    static const std::string sql =
        std::string("SELECT tl.rowid FROM transactions t JOIN transaction_lines tl INDEXED BY "
                    "sqlite_autoindex_transaction_lines_1 ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
                    "WHERE t.company_id = ?1 AND t.id IN (SELECT id FROM transactions INDEXED BY idx_transactions_year_id "
                    "WHERE company_id = ?1 AND fiscal_year <= ?2 AND is_posted = 1 AND period_number = 0 UNION "
                    "SELECT o.id FROM journals j CROSS JOIN transactions o INDEXED BY idx_transactions_journal_year ON "
                    "o.company_id = j.company_id AND o.journal_id = j.id WHERE j.company_id = ?1 AND j.journal_type = 'Opening' AND "
                    "o.fiscal_year <= ?2 AND o.is_posted = 1) AND tl.relation_id IS NOT NULL AND "
                    "tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' AND EXISTS (") +
        currency::queries::kEarlierLinesOfItemLine + ")";
    return sql;
}

namespace {

// Gross sums per side. fold_relation_lines fills in `name` after the last line, so a type used as
// its Totals needs a member of that name.
struct RelationTotals {
    std::optional<std::string> name;
    Decimal debit;
    Decimal credit;
};

struct SideSetting {
    const char* key;
    const char* fallback;
};

// Pairs a side with the setting that holds its account pattern and the pattern to use by default.
// Both relation reports and the ageing take theirs from here, so they select the same accounts.
SideSetting setting_of(RelationSide side) {
    return side == RelationSide::Creditors ? SideSetting{"creditor_account_pattern", "160%"}
                                           : SideSetting{"debtor_account_pattern", "130%"};
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// A relation without a name is reported as JSON null, which stays distinct from a name that is
// empty text.
Json name_json(const std::optional<std::string>& name) { return name ? Json(*name) : Json(nullptr); }

// The view points into memory owned by SQLite and ends with the next step or reset of the
// statement, so text that must last is copied. The text is fetched before its length because
// fetching may convert the value and change its size. NULL gives an empty view.
std::string_view text_of(const SQLite::Column& column) {
    const char* text = column.getText();
    return {text, static_cast<std::size_t>(column.getBytes())};
}

// One line of a relation report.
struct RelationLine {
    // Points into the current row: a fold that keeps the date beyond its call must copy it.
    std::string_view date;  // its booking's date
    bool debit;             // every side other than exactly "Debit" counts as credit
    Decimal amount;         // in the base currency
};

// Folds, relation by relation, the posted lines of the fiscal years up to `year` that carry
// a relation on an account matching `pattern` into one `Totals` per relation (`fold` adds a
// line to its relation's), and names each relation folded.
template <typename Totals, typename Fold>
Result<std::map<std::string, Totals>> fold_relation_lines(const AppState& state, const std::string& company,
                                                          std::int32_t year, const std::string& pattern, Fold fold) {
    using Folded = std::map<std::string, Totals>;
    // The booking numbers, the opening lines and the relation lines are read in turn over one
    // connection, and the first two are then used as filters in memory while the lines are walked.
    return storage::with_connection<Folded>(*state.pool, [&](SQLite::Database& db) -> Result<Folded> {
        // The numbers a statement of the company and the year reads, in order.
        const auto sorted_numbers = [&](std::string_view sql) {
            std::vector<std::int64_t> numbers;
            storage::CachedStatement q(db, sql);
            q->bind(1, company);
            q->bind(2, year);
            while (q->executeStep()) numbers.push_back(q->getColumn(0).getInt64());
            // The binary searches below need ascending order. Sorting here means the statements
            // need not promise one.
            std::sort(numbers.begin(), numbers.end());
            return numbers;
        };
        const std::vector<std::int64_t> bookings = sorted_numbers(kPostedBookingsUpToYearSql);
        // Lines of openings that an earlier year's lines stand for.
        const std::vector<std::int64_t> carried = sorted_numbers(opening_lines_of_earlier_items_sql());

        Folded out;
        {
            // Columns by position: 0 relation, 1 booking date, 2 booking number, 3 side, 4 amount,
            // 5 rowid of the line. The reads below depend on this order.
            storage::CachedStatement q(db, kRelationLinesSql);
            q->bind(1, company);
            q->bind(2, pattern);
            std::string relation;
            // Entries of a std::map stay in place while others are added, so the pointer remains
            // valid as the map grows.
            Totals* totals = nullptr;  // the totals of `relation`: the lines come relation by relation
            while (q->executeStep()) {
                // Both filters run before the relation is entered in the map, so a relation whose
                // lines are all skipped gets no entry and no name lookup.
                if (!std::binary_search(bookings.begin(), bookings.end(), q->getColumn(2).getInt64())) continue;
                if (std::binary_search(carried.begin(), carried.end(), q->getColumn(5).getInt64())) continue;
                const SQLite::Column id = q->getColumn(0);
                // The map is searched only when the relation changes. The null test covers the
                // first row, whose id could equal the empty starting text. Should a relation come
                // back later, the lookup finds its entry again and its sums continue.
                if (totals == nullptr || text_of(id) != relation) {
                    relation.assign(text_of(id));
                    totals = &out[relation];
                }
                auto amount = read_total(q->getColumn(4));
                if (!amount) return fail(amount.error());
                const SQLite::Column date = q->getColumn(1);
                const RelationLine line{date.isNull() ? std::string_view() : text_of(date),
                                        text_of(q->getColumn(3)) == "Debit", *amount};
                if (auto folded = fold(*totals, line); !folded) return fail(folded.error());
            }
        }

        storage::CachedStatement names(db, kRelationNameSql);
        for (auto& [id, totals] : out) {
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset must come before the two binds on each round.
            names->reset();
            names->bind(1, company);
            names->bind(2, id);
            // When no row is found the name stays empty and the relation is still reported, under
            // its id with a null name.
            if (names->executeStep()) totals.name = optional_text(names->getColumn(0));
        }
        return out;
    });
}

}  // namespace

Result<ReportJson> relation_balances(const AppState& state, const ReportQuery& query, RelationSide side) {
    const std::string company = company_of(query.company_id);
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    const auto setting = setting_of(side);
    const std::string pattern = storage::load_setting_or_default(*state.pool, company, setting.key, setting.fallback);

    // Keeps the two sides apart, because the report shows both; which one counts as positive is
    // decided afterwards, per side of the report.
    auto loaded = fold_relation_lines<RelationTotals>(
        state, company, year, pattern, [](RelationTotals& totals, const RelationLine& line) {
            return accumulate(line.debit ? totals.debit : totals.credit, line.amount);
        });
    if (!loaded) return fail(loaded.error());

    Json items = Json::array();
    Decimal total_open;
    for (const auto& [relation, totals] : *loaded) {
        // What is open is positive on either side: a debtor with debit 500 and credit 200 has 300
        // open, and so has a creditor with credit 500 and debit 200. A debtor who paid 50 too much
        // shows -50, which lowers total_open.
        auto balance = side == RelationSide::Debtors ? difference(totals.debit, totals.credit)
                                                     : difference(totals.credit, totals.debit);
        if (!balance) return fail(balance.error());
        // A settled relation is dropped, whatever its gross debit and credit were.
        if (balance->is_zero()) continue;
        if (auto a = accumulate(total_open, *balance); !a) return fail(a.error());
        Json item = object_with_room(5);
        item["relation_id"] = relation;
        item["relation_name"] = name_json(totals.name);
        item["debit"] = totals.debit.to_string();
        item["credit"] = totals.credit.to_string();
        item["balance"] = balance->to_string();
        items.push_back(std::move(item));
    }
    Json out = Json::object();
    out["type"] = side == RelationSide::Debtors ? "debtors" : "creditors";
    out["fiscal_year"] = year;
    out["items"] = std::move(items);
    out["total_open"] = total_open.to_string();
    return out;
}

namespace {

// The order is shared with AgingTotals::sums: positions 0 to 3 are what band_of returns and
// position 4 is the total. A new band needs changes in all three, and in the loops that count to
// five.
constexpr const char* kBands[] = {"bucket_0_30", "bucket_31_60", "bucket_61_90", "bucket_90_plus", "total"};

struct AgingTotals {
    std::optional<std::string> name;
    Decimal sums[5];
};

// The upper bounds belong to their band: 30 days gives 0, 31 gives 1, 90 gives 2 and 91 gives 3. A
// negative age, from a date after today, falls in the first band.
std::size_t band_of(std::int64_t age_days) {
    if (age_days <= 30) return 0;
    if (age_days <= 60) return 1;
    if (age_days <= 90) return 2;
    return 3;
}

}  // namespace

Result<ReportJson> aging(const AppState& state, const AgingQuery& query) {
    const std::string company = company_of(query.company_id);
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    // Only exactly "creditors" picks the payables; the answer names the side computed.
    const RelationSide side = query.type == "creditors" ? RelationSide::Creditors : RelationSide::Debtors;
    const std::string type = side == RelationSide::Creditors ? "creditors" : "debtors";
    const auto setting = setting_of(side);
    const std::string pattern = storage::load_setting_or_default(*state.pool, company, setting.key, setting.fallback);
    const bool debit_adds = side == RelationSide::Debtors;

    const Date today = local_today();
    // As a count of days, so that an age is a plain subtraction across months and years. Ages run
    // to today whatever fiscal year is asked for.
    const auto today_days = std::chrono::sys_days{today};
    // A relation's lines come date by date: the band of the last date read is kept.
    std::string last_date;
    std::size_t last_band = 0;
    auto band_of_date = [&](std::string_view date) {
        // Parsing is skipped while the date repeats. An empty date equals the starting value of
        // last_date, so it is worked out anew each time instead of being taken for one already
        // seen.
        if (date != last_date || last_date.empty()) {
            std::int64_t age = 0;  // an unreadable date counts as today
            if (auto parsed = parse_date(date)) age = (today_days - std::chrono::sys_days{*parsed}).count();
            // A copy is needed: the view ends when the statement moves to its next row.
            last_date.assign(date);
            last_band = band_of(age);
        }
        return last_band;
    };
    auto relations = fold_relation_lines<AgingTotals>(
        state, company, year, pattern, [&](AgingTotals& totals, const RelationLine& line) -> Result<void> {
            // True when the line lies on the side that adds. For debtors a debit adds and a credit
            // subtracts; for creditors debit_adds is false, so a credit line (false equals false)
            // adds and a debit line subtracts.
            const Decimal signed_amount = line.debit == debit_adds ? line.amount : line.amount.negated();
            // A payment goes into the band of its own date, not that of the invoice. An invoice of
            // 100 aged 95 days with a payment of 40 aged 10 days gives 100 in bucket_90_plus, -40
            // in bucket_0_30 and 60 in total.
            if (auto a = accumulate(totals.sums[band_of_date(line.date)], signed_amount); !a) return a;
            return accumulate(totals.sums[4], signed_amount);
        });
    if (!relations) return fail(relations.error());

    Json items = Json::array();
    Decimal grand[5];
    for (const auto& [relation, totals] : *relations) {
        // A relation whose total is zero is left out together with its bands, even if those are
        // not zero. The grand totals are added after this test, so they match the items listed.
        if (totals.sums[4].is_zero()) continue;
        Json item = object_with_room(2 + std::size(kBands));
        item["relation_id"] = relation;
        item["relation_name"] = name_json(totals.name);
        for (std::size_t i = 0; i < 5; ++i) {
            item[kBands[i]] = totals.sums[i].to_string();
            if (auto a = accumulate(grand[i], totals.sums[i]); !a) return fail(a.error());
        }
        items.push_back(std::move(item));
    }
    Json sums = Json::object();
    for (std::size_t i = 0; i < 5; ++i) sums[kBands[i]] = grand[i].to_string();
    Json out = Json::object();
    out["type"] = type;
    out["fiscal_year"] = year;
    out["date"] = format_date(today);
    out["items"] = std::move(items);
    out["totals"] = std::move(sums);
    return out;
}

// Cuts to one decimal toward zero without rounding up: 12.39 becomes "12.3" and -12.39 becomes
// "-12.3".
std::string percentage_text(const Decimal& value) {
    auto cut = value.rescale(1, RoundingMode::TowardZero);
    // When the value cannot be rescaled it is rounded instead, which may leave no decimal point;
    // the next step then adds ".0" so that the text has a decimal either way.
    std::string text = cut ? cut->to_string() : value.round_dp(1, RoundingMode::TowardZero).to_string();
    if (text.find('.') == std::string::npos) text += ".0";
    // Cutting can lose the sign of a small decrease: -0.04 is cut to zero and, if the minus is
    // gone, gets it back here as "-0.0".
    if (value.is_negative() && text.front() != '-') text.insert(text.begin(), '-');
    return text;
}

Result<ReportJson> year_comparison(const AppState& state, const YearComparisonQuery& query) {
    const std::string company = company_of(query.company_id);
    const std::int32_t current = current_fiscal_year(state, company);
    // By default the current fiscal year is set against the one before it. Each year is defaulted
    // by itself, so giving year1 alone still compares it with the current year.
    const std::int32_t year1 = query.year1.value_or(current - 1);
    const std::int32_t year2 = query.year2.value_or(current);
    auto accounts = list_accounts(state, company, std::nullopt);
    if (!accounts) return fail(accounts.error());
    auto balances = perf::load_balances_by_account_and_year(*state.pool, company, {year1, year2}, std::nullopt);
    if (!balances) return fail(balances.error());

    Decimal totals[4];
    Json lines = Json::array();
    const Decimal hundred = Decimal::from_int(100);
    for (const auto& account : *accounts) {
        DebitCreditTotals t1;
        DebitCreditTotals t2;
        // An account can be missing altogether or have an entry for just one of the years; the
        // side not found keeps its zero totals.
        if (auto it = balances->find(account.id); it != balances->end()) {
            if (auto y = it->second.find(year1); y != it->second.end()) t1 = y->second;
            if (auto y = it->second.find(year2); y != it->second.end()) t2 = y->second;
        }
        if (t1.debit.is_zero() && t1.credit.is_zero() && t2.debit.is_zero() && t2.credit.is_zero()) continue;
        // The order is that of `totals`: debit and credit of the first year, then of the second.
        // The sums object below reads them by the same positions.
        const Decimal* parts[4] = {&t1.debit, &t1.credit, &t2.debit, &t2.credit};
        for (std::size_t i = 0; i < 4; ++i) {
            if (auto a = accumulate(totals[i], *parts[i]); !a) return fail(a.error());
        }
        auto b1 = difference(t1.debit, t1.credit);
        if (!b1) return fail(b1.error());
        auto b2 = difference(t2.debit, t2.credit);
        if (!b2) return fail(b2.error());
        auto diff = difference(*b2, *b1);
        if (!diff) return fail(diff.error());
        Decimal percentage;
        // Without a balance in the first year there is nothing to divide by, and the change is
        // reported as "0.0" even when the second year has a balance.
        if (!b1->is_zero()) {
            auto scaled = diff->mul(hundred);
            if (!scaled) return fail(out_of_range(scaled.error()));
            // The divisor keeps its sign, so a balance that grows away from zero gives a positive
            // change on either side. Revenue going from -200 to -300 has a difference of -100, and
            // -10000 divided by -200 gives "50.0".
            auto quotient = scaled->div(*b1);
            if (!quotient) return fail(out_of_range(quotient.error()));
            percentage = *quotient;
        }
        Json line = Json::object();
        line["account_id"] = account.id;
        line["description"] = account.description;
        line["account_type"] = std::string(to_string(account.account_type));
        line["year1_debit"] = t1.debit.to_string();
        line["year1_credit"] = t1.credit.to_string();
        line["year1_balance"] = b1->to_string();
        line["year2_debit"] = t2.debit.to_string();
        line["year2_credit"] = t2.credit.to_string();
        line["year2_balance"] = b2->to_string();
        line["difference"] = diff->to_string();
        line["percentage_change"] = percentage_text(percentage);
        lines.push_back(std::move(line));
    }
    Json sums = Json::object();
    sums["year1_debit"] = totals[0].to_string();
    sums["year1_credit"] = totals[1].to_string();
    sums["year2_debit"] = totals[2].to_string();
    sums["year2_credit"] = totals[3].to_string();
    Json out = Json::object();
    out["type"] = "comparison";
    out["year1"] = year1;
    out["year2"] = year2;
    out["lines"] = std::move(lines);
    out["totals"] = std::move(sums);
    return out;
}

Result<ReportJson> stats(const AppState& state, const ReportQuery& query) {
    const std::string company = company_of(query.company_id);
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    auto accounts = list_accounts(state, company, AccountType::ProfitLoss);
    if (!accounts) return fail(accounts.error());
    auto balances = perf::load_balances_by_account(*state.pool, company, year, std::nullopt);
    if (!balances) return fail(balances.error());
    auto placed = place_by_sign(*accounts, *balances, false);
    if (!placed) return fail(placed.error());
    // The sign rule is that of profit_loss: credit balances are revenue, debit balances expenses,
    // and a loss is negative.
    auto profit = difference(placed->total_negative, placed->total_positive);
    if (!profit) return fail(profit.error());
    // A failing count is reported as no pending mail.
    auto pending = storage::with_connection<std::int64_t>(*state.pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        storage::CachedStatement q(db, "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending'");
        q->bind(1, company);
        return q->executeStep() ? q->getColumn(0).getInt64() : 0;
    });
    Json out = Json::object();
    out["fiscal_year"] = year;
    out["revenue"] = placed->total_negative.to_string();
    out["expenses"] = placed->total_positive.to_string();
    out["profit"] = profit->to_string();
    // The key carries the number of mailbox messages with status 'pending'; transactions are not
    // counted here.
    out["unbooked_transactions"] = pending.value_or(0);
    return out;
}

namespace {

// Local time in RFC 3339 with the offset as +HH:MM; a fraction only when not zero.
std::string local_rfc3339(SysTime now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Fills a local struct instead of the shared one that localtime returns, so calls on other
    // threads cannot overwrite it. The struct also carries the offset used for the zone below.
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = stamp;
    // The part of the current second, in nanoseconds. The stamp above has whole seconds, so the
    // fraction is appended to it as text.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
    if (nanos > 0) {
        char fraction[16];
        // Takes the shortest of three, six or nine digits that loses nothing: 250000000 gives
        // ".250", 1500000 gives ".001500" and 1500001 gives ".001500001". The zero padding
        // matters, since 1500 without it would read as .15 of a second.
        if (nanos % 1'000'000 == 0) std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        else if (nanos % 1'000 == 0) std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1'000));
        else std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        out += fraction;
    }
    const long offset = local.tm_gmtoff;
    // The offset is made positive before it is split, and the sign is written apart, so no minus
    // gets into the digits: -12600 seconds is 210 minutes and gives "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return out + zone;
}

}  // namespace

// Runs the other reports with the same query and nests their answers unchanged. Each works out the
// default company and year for itself, by the same rules as here. `date` limits the trial balance
// and the balance sheet, `from` and `to` the profit and loss, and the relation reports look at the
// fiscal year alone. The first report that fails fails the bundle.
Result<ReportJson> annual_accounts(const AppState& state, const ReportQuery& query) {
    const std::string company = company_of(query.company_id);
    const std::int32_t year = query.fiscal_year ? *query.fiscal_year : current_fiscal_year(state, company);
    auto name = storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            storage::CachedStatement q(db, "SELECT name FROM companies WHERE id = ?1");
            q->bind(1, company);
            if (!q->executeStep()) return std::optional<std::string>{};
            return optional_text(q->getColumn(0));
        });
    if (!name) return fail(name.error());

    auto tb = trial_balance(state, query);
    if (!tb) return fail(tb.error());
    auto bs = balance_sheet(state, query);
    if (!bs) return fail(bs.error());
    auto pl = profit_loss(state, query);
    if (!pl) return fail(pl.error());
    auto debtors = relation_balances(state, query, RelationSide::Debtors);
    if (!debtors) return fail(debtors.error());
    auto creditors = relation_balances(state, query, RelationSide::Creditors);
    if (!creditors) return fail(creditors.error());

    Json out = Json::object();
    out["type"] = "annual_accounts";
    out["company_id"] = company;
    // A company without a row and one whose name is NULL both end up here as empty, and the id
    // stands in for the name.
    out["company_name"] = name->value_or(company);
    out["fiscal_year"] = year;
    out["generated_at"] = local_rfc3339(std::chrono::system_clock::now());
    out["trial_balance"] = std::move(*tb);
    out["balance_sheet"] = std::move(*bs);
    out["profit_loss"] = std::move(*pl);
    out["debtors"] = std::move(*debtors);
    out["creditors"] = std::move(*creditors);
    return out;
}

}  // namespace vorandel::api::reports
