// Monthly revenue and costs, the liquidity per period and the missing-bookings list.

#include "vorandel/api/reports/trends.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::reports {

// All three fields stay unset when the request leaves them out; monthly_trend fills in the
// defaults, so a new default belongs there and not here.
void describe_query(QueryDecoder& d, MonthlyTrendQuery& q) {
    d.optional("company_id", q.company_id).optional("fiscal_year", q.fiscal_year).optional("kind", q.kind);
}

void describe_query(QueryDecoder& d, TrendYearQuery& q) {
    d.optional("company_id", q.company_id).optional("fiscal_year", q.fiscal_year);
}

namespace {

using Json = ReportJson;
using Periods = std::array<Decimal, 12>;

constexpr const char* kMonthLabels[12] = {"jan", "feb", "mrt", "apr", "mei", "jun",
                                          "jul", "aug", "sep", "okt", "nov", "dec"};

// Calendar year in UTC, used when a request names no fiscal_year. Near New Year it can differ from
// the year on a local clock.
std::int32_t current_utc_year() { return static_cast<int>(today_utc().year()); }

// The sum arrives as text and is parsed as a Decimal, so it does not pass through floating point.
// NULL counts as zero, while text that does not parse is a storage error, so a damaged amount
// fails the report instead of lowering a total.
Result<Decimal> group_total(const SQLite::Column& column) {
    if (column.isNull()) return Decimal{};
    auto parsed = Decimal::parse(column.getString());
    if (!parsed) return fail(CoreError::storage("period total '" + column.getString() + "' is not a decimal"));
    return *parsed;
}

// Adds or subtracts in place. The new value is assigned only after the arithmetic succeeded, so on
// overflow the total keeps its old value and the caller gets an error.
Result<void> add_signed(Decimal& total, const Decimal& amount, bool adds) {
    auto sum = adds ? total.add(amount) : total.sub(amount);
    if (!sum) return fail(CoreError::storage("period total out of range: " + sum.error().message));
    total = *sum;
    return {};
}

// Turns a period number into an array index: 1 gives 0 and 12 gives 11. A number outside that
// range lands in the nearest end slot (13 gives 11), which keeps the index inside the
// twelve-element arrays.
std::size_t slot_of(std::int64_t period) { return static_cast<std::size_t>(std::clamp<std::int64_t>(period - 1, 0, 11)); }

// The month of each of the fiscal year's periods 1 to 12: the month its stored period
// starts in, else the one the company's start month gives it (January first for a
// calendar year), so a year that starts in July is labelled from "jul".
Result<Json> labels_json(const AppState& state, const std::string& company, std::int32_t year) {
    std::array<unsigned, 12> months{};
    auto stored = storage::with_connection<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        const unsigned start_month = storage::fiscal_year_start_month_in(db, company);
        // Fills every slot first, so a period without a stored row still has a month. With start
        // month 7, period 1 gives (7+1-2)%12+1 = 7 and period 7 gives (7+7-2)%12+1 = 1. The
        // arithmetic is unsigned and relies on a start month of at least 1.
        for (unsigned p = 1; p <= 12; ++p) months[p - 1] = (start_month + p - 2) % 12 + 1;
        storage::CachedStatement q(db,
            "SELECT period_number, start_date FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 "
            "AND period_number BETWEEN 1 AND 12");
        q->bind(1, company);
        q->bind(2, year);
        while (q->executeStep()) {
            const auto start = parse_date(q->getColumn(1).getString());
            // A stored start date replaces the computed month; a date that does not parse leaves
            // the computed one in place.
            if (start) months[slot_of(q->getColumn(0).getInt64())] = static_cast<unsigned>(start->month());
        }
        return {};
    });
    if (!stored) return fail(stored.error());
    Json labels = Json::array();
    for (const unsigned month : months) labels.push_back(kMonthLabels[month - 1]);
    return labels;
}

// Amounts are written as strings so that a JSON reader does not round them as binary floating
// point. The list has twelve entries, in the same order as the labels.
Json series_json(const char* name, const Periods& values) {
    Json list = Json::array();
    for (const auto& v : values) list.push_back(v.to_string());
    Json series = Json::object();
    series["name"] = name;
    series["values"] = std::move(list);
    return series;
}

}  // namespace

// Nets debit against credit per period for the posted profit-and-loss lines whose account id
// starts with prefix. credit_positive chooses which side raises the total: with it set, a credit
// sum of 1000 and a debit sum of 150 in period 3 give 850. Periods without lines stay zero.
Result<Periods> load_profit_loss_period_totals(const AppState& state, const std::string& company_id,
                                               std::int32_t fiscal_year, const std::string& prefix,
                                               bool credit_positive) {
    return storage::with_connection<Periods>(*state.pool, [&](SQLite::Database& db) -> Result<Periods> {
        // The journal join is a LEFT JOIN and the filter tests for NULL first, because NULL <>
        // 'Opening' is not true in SQL and would drop transactions that have no journal. Comparing
        // substr with the prefix takes characters such as % literally, and an empty prefix matches
        // every account id.
        storage::CachedStatement q(db,
            "SELECT t.period_number, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) "
            "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
            "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
            "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
            "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss' "
            "AND t.period_number BETWEEN 1 AND 12 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening') "
            "AND substr(la.id, 1, length(?3)) = ?3 GROUP BY t.period_number, tl.debit_credit");
        q->bind(1, company_id);
        q->bind(2, fiscal_year);
        q->bind(3, prefix);
        Periods out{};
        const char* positive = credit_positive ? "Credit" : "Debit";
        // The query groups by period and side, so a slot can be visited more than once and each
        // visit must accumulate rather than assign.
        while (q->executeStep()) {
            auto amount = group_total(q->getColumn(2));
            if (!amount) return fail(amount.error());
            const bool adds = q->getColumn(1).getString() == positive;
            if (auto a = add_signed(out[slot_of(q->getColumn(0).getInt64())], *amount, adds); !a) return fail(a.error());
        }
        return out;
    });
}

// Builds one series per requested kind, revenue before costs. A kind other than both, revenue or
// expense is not refused: it gives an empty series list beside the usual labels.
Result<ReportJson> monthly_trend(const AppState& state, const MonthlyTrendQuery& query) {
    const std::string company = query.company_id.value_or("default");
    const std::int32_t year = query.fiscal_year.value_or(current_utc_year());
    const std::string kind = query.kind.value_or("both");
    Json series = Json::array();
    if (kind == "both" || kind == "revenue") {
        auto revenue = load_profit_loss_period_totals(state, company, year, "8", true);
        if (!revenue) return fail(revenue.error());
        series.push_back(series_json("Omzet", *revenue));
    }
    if (kind == "both" || kind == "expense") {
        // Costs count debits as positive, the reverse of revenue, so ordinary amounts in both
        // series come out above zero.
        auto costs = load_profit_loss_period_totals(state, company, year, "4", false);
        if (!costs) return fail(costs.error());
        series.push_back(series_json("Kosten", *costs));
    }
    auto labels = labels_json(state, company, year);
    if (!labels) return fail(labels.error());
    Json out = Json::object();
    out["fiscal_year"] = year;
    out["labels"] = std::move(*labels);
    out["series"] = std::move(series);
    return out;
}

// Works in two reads: one for the balance before the year, one for the movement in each period. It
// then accumulates them, so each value is the balance at the end of its period and not the change
// within it.
Result<ReportJson> liquidity_trend(const AppState& state, const TrendYearQuery& query) {
    const std::string company = query.company_id.value_or("default");
    const std::int32_t year = query.fiscal_year.value_or(current_utc_year());

    // Opening: what the earlier years left, from the latest opening booking up to the year
    // on (everything earlier when no year has one), so a carried balance counts once.
    auto opening = storage::with_connection<Decimal>(*state.pool, [&](SQLite::Database& db) -> Result<Decimal> {
        const auto from_year = storage::latest_opening_year_in(db, company, year, std::nullopt);
        storage::CachedStatement q(db, kLiquidityOpeningSql);
        q->bind(1, company);
        q->bind(2, year);
        // Without an opening booking the lower year is the smallest 64-bit integer, which stands
        // for no lower limit.
        q->bind(3, from_year ? static_cast<std::int64_t>(*from_year) : std::numeric_limits<std::int64_t>::min());
        Decimal out;
        while (q->executeStep()) {
            const std::string side = q->getColumn(0).getString();
            auto amount = group_total(q->getColumn(1));
            if (!amount) return fail(amount.error());
            // The test comes after the amount is parsed, so an unreadable sum still fails the
            // report. A row with another side is skipped here, since add_signed would otherwise
            // subtract it.
            if (side != "Debit" && side != "Credit") continue;
            if (auto a = add_signed(out, *amount, side == "Debit"); !a) return fail(a.error());
        }
        return out;
    });
    if (!opening) return fail(opening.error());
    const Decimal opening_balance = *opening;

    auto movements = storage::with_connection<Periods>(*state.pool, [&](SQLite::Database& db) -> Result<Periods> {
        storage::CachedStatement q(db, kLiquidityMovementsSql);
        q->bind(1, company);
        q->bind(2, year);
        Periods out{};
        while (q->executeStep()) {
            auto amount = group_total(q->getColumn(2));
            if (!amount) return fail(amount.error());
            // Debits raise the balance and the other side lowers it, matching the sign used for
            // the opening balance.
            const bool adds = q->getColumn(1).getString() == "Debit";
            if (auto a = add_signed(out[slot_of(q->getColumn(0).getInt64())], *amount, adds); !a) return fail(a.error());
        }
        return out;
    });
    if (!movements) return fail(movements.error());

    Periods running{};
    Decimal balance = opening_balance;
    // Carries the balance forward. An opening of 100 with movements of 20 and -50 gives 120 and
    // then 70, and a period without movement repeats the balance before it.
    for (std::size_t i = 0; i < 12; ++i) {
        if (auto a = add_signed(balance, (*movements)[i], true); !a) return fail(a.error());
        running[i] = balance;
    }
    Json series = Json::array();
    series.push_back(series_json("Liquiditeit", running));
    auto labels = labels_json(state, company, year);
    if (!labels) return fail(labels.error());
    Json out = Json::object();
    out["fiscal_year"] = year;
    out["opening_balance"] = opening_balance.to_string();
    out["labels"] = std::move(*labels);
    out["series"] = std::move(series);
    return out;
}

namespace {

// Counts per journal, with index 0 for period 1. They start at zero, so a period for which the
// query returns no row reads as empty.
struct JournalMonthCounts {
    std::string journal_type;
    std::string description;
    std::array<std::int64_t, 12> counts{};
};

// Keeps the sort keys beside the finished JSON, so ordering does not have to read them back out of
// it.
struct MissingItem {
    Json value;
    std::int64_t period;  // 0 for a dormant journal
    std::string journal_type;
};

}  // namespace

Result<ReportJson> missing_bookings(const AppState& state, const TrendYearQuery& query) {
    const std::string company = query.company_id.value_or("default");
    const Date today = today_utc();
    const std::int32_t year = query.fiscal_year.value_or(static_cast<int>(today.year()));
    const int today_year = static_cast<int>(today.year());
    // Last period to check. A past year gives 12 and a later year 0. The current year stops before
    // the running month, which may still receive bookings: in May it gives 4, in January 0.
    const unsigned last_month = year < today_year    ? 12U
                                : year == today_year ? static_cast<unsigned>(today.month()) - 1U
                                                     : 0U;
    Json out = Json::object();
    out["year"] = year;
    // With nothing to check yet, the answer has the same keys as a full one and the journals are
    // not read.
    if (last_month == 0) {
        out["count"] = 0;
        out["items"] = Json::array();
        return out;
    }

    using Journals = std::map<std::string, JournalMonthCounts>;
    auto journals = storage::with_connection<Journals>(*state.pool, [&](SQLite::Database& db) -> Result<Journals> {
        storage::CachedStatement q(db, kJournalMonthCountsSql);
        q->bind(1, company);
        q->bind(2, year);
        Journals map;
        while (q->executeStep()) {
            // The first row for a journal creates its entry and later rows fill in more periods. A
            // row with a NULL period still creates the entry, which is how a journal without
            // bookings can be reported as dormant.
            auto& entry = map[q->getColumn(0).getString()];
            entry.description = q->getColumn(1).isNull() ? std::string() : q->getColumn(1).getString();
            entry.journal_type = q->getColumn(2).getString();
            if (!q->getColumn(3).isNull()) {
                const std::int64_t period = q->getColumn(3).getInt64();
                // The count is assigned, not added, so this relies on one row per journal and
                // period. Periods outside 1 to 12 are ignored.
                if (period >= 1 && period <= 12) entry.counts[static_cast<std::size_t>(period - 1)] = q->getColumn(4).getInt64();
            }
        }
        return map;
    });
    if (!journals) return fail(journals.error());

    std::vector<MissingItem> items;
    for (const auto& [id, journal] : *journals) {
        const auto base = [&](const char* type) {
            Json item = Json::object();
            item["type"] = type;
            item["journal_id"] = id;
            item["journal_description"] = journal.description;
            item["journal_type"] = journal.journal_type;
            return item;
        };
        // The sum covers all twelve periods, not just those up to last_month. A journal booked
        // only in period 6 is therefore not dormant when last_month is 4, but gets four
        // empty_month items.
        std::int64_t total = 0;
        for (auto c : journal.counts) total += c;
        if (total == 0) {
            Json item = base("dormant_journal");
            item["year"] = year;
            // A dormant journal gets this single item instead of one per month. Its period 0 is
            // below every real period, which puts it at the end of the descending sort.
            items.push_back(MissingItem{std::move(item), 0, journal.journal_type});
            continue;
        }
        for (unsigned m = 1; m <= last_month; ++m) {
            if (journal.counts[m - 1] != 0) continue;
            Json item = base("empty_month");
            item["period_number"] = m;
            item["year"] = year;
            items.push_back(MissingItem{std::move(item), static_cast<std::int64_t>(m), journal.journal_type});
        }
    }
    // Latest month first, dormant journals last; within a month by journal type.
    std::stable_sort(items.begin(), items.end(), [](const MissingItem& a, const MissingItem& b) {
        if (a.period != b.period) return a.period > b.period;
        return a.journal_type < b.journal_type;
    });
    Json list = Json::array();
    for (auto& item : items) list.push_back(std::move(item.value));
    // The size must be read before the list is moved into the answer on the next line.
    out["count"] = list.size();
    out["items"] = std::move(list);
    return out;
}

}  // namespace vorandel::api::reports
