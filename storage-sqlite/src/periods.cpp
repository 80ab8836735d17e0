// Store of fiscal periods and the generation of a fiscal year's twelve periods.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "columns.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {
namespace {

// Column order of a decoded row: the status first, then the dates, then the rest.
Result<FiscalPeriod> decode_period(const SQLite::Statement& q) {
    auto status_text = columns::text(q, "status");
    if (!status_text) return fail(status_text.error());
    auto status = period_status_from(*status_text);
    if (!status) return fail(CoreError::storage("Invalid period status: " + *status_text));

    auto start_text = columns::text(q, "start_date");
    if (!start_text) return fail(start_text.error());
    auto end_text = columns::text(q, "end_date");
    if (!end_text) return fail(end_text.error());
    auto period_number = columns::int64(q, "period_number");
    if (!period_number) return fail(period_number.error());
    auto fiscal_year = columns::int64(q, "fiscal_year");
    if (!fiscal_year) return fail(fiscal_year.error());
    auto company_id = columns::text(q, "company_id");
    if (!company_id) return fail(company_id.error());
    auto description = columns::text(q, "description");
    if (!description) return fail(description.error());

    // The dates are parsed only after the other columns have been read, so a column that cannot be
    // read is reported ahead of a malformed date.
    auto start = parse_date(*start_text);
    if (!start) return fail(CoreError::storage("Invalid date: " + date_fault(*start_text)));
    auto end = parse_date(*end_text);
    if (!end) return fail(CoreError::storage("Invalid date: " + date_fault(*end_text)));

    FiscalPeriod p;
    p.company_id = std::move(*company_id);
    p.fiscal_year = static_cast<std::int32_t>(*fiscal_year);
    // Read as a 32-bit integer and kept in its low 8 bits.
    p.period_number = static_cast<std::uint8_t>(static_cast<std::int32_t>(*period_number));
    p.description = std::move(*description);
    p.start_date = *start;
    p.end_date = *end;
    p.status = *status;
    return p;
}

// Runs one statement whose parameters are the company id and then the given integers.
Result<void> exec_with(Pool& pool, const char* sql, const std::string& company_id, std::int32_t year,
                       std::optional<std::int32_t> period = std::nullopt) {
    // The third parameter is bound only when a period is given. SQL that names ?3 must therefore
    // come with one: SQLite treats an unbound parameter as NULL, and a comparison with NULL
    // matches no row. The number of changed rows is not looked at, so an update that finds nothing
    // still succeeds.
    return with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, sql);
        columns::bind_text(q, 1, company_id);
        q.bind(2, year);
        if (period) q.bind(3, *period);
        q.exec();
        return {};
    });
}

}  // namespace

// A period that is not stored is a success holding an empty optional; an error means that the row
// was found but could not be decoded, or that the connection helper failed.
Result<std::optional<FiscalPeriod>> SqliteFiscalPeriodStore::fetch_fiscal_period(const std::string& company_id,
                                                                                 std::int32_t fiscal_year,
                                                                                 std::uint8_t period_number) const {
    return with_connection<std::optional<FiscalPeriod>>(
        *pool_, [&](SQLite::Database& db) -> Result<std::optional<FiscalPeriod>> {
            SQLite::Statement q(db,
                                "SELECT * FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 AND "
                                "period_number = ?3");
            columns::bind_text(q, 1, company_id);
            q.bind(2, fiscal_year);
            q.bind(3, static_cast<std::int32_t>(period_number));
            if (!q.executeStep()) return std::optional<FiscalPeriod>{};
            auto p = decode_period(q);
            if (!p) return fail(p.error());
            return std::optional<FiscalPeriod>(std::move(*p));
        });
}

// One row that cannot be decoded fails the whole list, so a caller does not mistake a partial year
// for a complete one. A year without periods gives an empty list.
Result<std::vector<FiscalPeriod>> SqliteFiscalPeriodStore::list_fiscal_periods(const std::string& company_id,
                                                                               std::int32_t fiscal_year) const {
    return with_connection<std::vector<FiscalPeriod>>(
        *pool_, [&](SQLite::Database& db) -> Result<std::vector<FiscalPeriod>> {
            SQLite::Statement q(
                db, "SELECT * FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_number");
            columns::bind_text(q, 1, company_id);
            q.bind(2, fiscal_year);
            std::vector<FiscalPeriod> out;
            while (q.executeStep()) {
                auto p = decode_period(q);
                if (!p) return fail(p.error());
                out.push_back(std::move(*p));
            }
            return out;
        });
}

// Sets the status without looking at the old one, so closing a closed period again changes
// nothing. A period that is not stored is neither created nor reported.
Result<void> SqliteFiscalPeriodStore::close_fiscal_period(const std::string& company_id, std::int32_t fiscal_year,
                                                          std::uint8_t period_number) const {
    return exec_with(*pool_,
                     "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2 AND "
                     "period_number = ?3",
                     company_id, fiscal_year, static_cast<std::int32_t>(period_number));
}

Result<std::int64_t> SqliteFiscalPeriodStore::count_closed_periods(const std::string& company_id) const {
    return with_connection<std::int64_t>(*pool_, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND status = 'Closed'");
        columns::bind_text(q, 1, company_id);
        // COUNT without GROUP BY yields exactly one row even for a company without periods, so the
        // result of the step needs no test.
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

Result<std::pair<std::int64_t, std::int64_t>> SqliteFiscalPeriodStore::count_open_and_closed_periods(
    const std::string& company_id, std::int32_t fiscal_year) const {
    using Counts = std::pair<std::int64_t, std::int64_t>;
    // Both counts come from one scan of the year, so they describe the same state of the table. A
    // status other than Open or Closed adds to neither, which means the two need not sum to the
    // number of stored periods.
    return with_connection<Counts>(*pool_, [&](SQLite::Database& db) -> Result<Counts> {
        SQLite::Statement q(db,
                            "SELECT SUM(CASE WHEN status = 'Open' THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN status = 'Closed' THEN 1 ELSE 0 END) "
                            "FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2");
        columns::bind_text(q, 1, company_id);
        q.bind(2, fiscal_year);
        q.executeStep();
        // A sum over no rows is NULL, read as 0.
        return Counts{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
    });
}

// Closes the periods that are stored and lays out none that are missing. A year that has only
// periods 1 to 6 is left with six closed rows, and closed_fiscal_years_in then counts it as
// closed.
Result<void> SqliteFiscalPeriodStore::close_fiscal_year_periods(const std::string& company_id,
                                                                std::int32_t fiscal_year) const {
    return exec_with(*pool_, "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2",
                     company_id, fiscal_year);
}

Result<void> SqliteFiscalPeriodStore::ensure_fiscal_periods_for_year(const std::string& company_id,
                                                                     std::int32_t fiscal_year) const {
    // The namespace qualifier is needed: inside the class the plain name finds this member first
    // and hides the free function that takes the pool.
    return storage::ensure_fiscal_periods_for_year(*pool_, company_id, fiscal_year);
}

// Turns the setting's text into a month from 1 to 12 and has no error result. Empty text, a sign
// other than one leading plus, a non-digit or zero gives 1, while a number above 12 is held to 12.
// So "+7" gives 7, "15" gives 12, and "-3", "3a" and "0" give 1.
unsigned fiscal_year_start_month_from(std::string_view setting) {
    std::string_view digits = setting;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 1;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 1;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing on long input. It also
        // draws a line between two results: 4294967295 passes and is held to 12, whereas
        // 4294967296 gives 1.
        if (value > 0xFFFFFFFFULL) return 1;
    }
    if (value == 0) return 1;
    if (value > 12) return 12;
    return static_cast<unsigned>(value);
}

unsigned fiscal_year_start_month_in(SQLite::Database& db, const std::string& company_id) {
    return fiscal_year_start_month_from(setting_or_default_in(db, company_id, "fiscal_year_start_month", "1"));
}

// A fiscal year is named after the calendar year in which it starts. With start month 7, March
// 2024 lies in fiscal year 2023, period (3 + 12 - 7) % 12 + 1 = 9, and July 2024 is period 1 of
// 2024. Adding 12 first keeps the unsigned subtraction from wrapping when the month comes before
// the start month.
FiscalPlace fiscal_place_of(const Date& date, unsigned start_month) {
    const int y = static_cast<int>(date.year());
    const unsigned m = static_cast<unsigned>(date.month());
    const std::int32_t fiscal_year = m >= start_month ? y : y - 1;
    const auto period = static_cast<std::uint8_t>((m + 12 - start_month) % 12 + 1);
    return {fiscal_year, period};
}

// Computes the first and last day from the start month alone, without looking at stored periods.
// Start month 4 and fiscal year 2024 give 2024-04-01 to 2025-03-31; start month 1 is the one case
// that ends in the same calendar year.
std::optional<FiscalYearBounds> fiscal_year_bounds_for(std::int32_t fiscal_year, unsigned start_month) {
    using namespace std::chrono;
    // In 64 bits: the year after the largest fiscal year is no 32-bit number.
    const std::int64_t last_year = start_month == 1 ? fiscal_year : static_cast<std::int64_t>(fiscal_year) + 1;
    const unsigned last_month = start_month == 1 ? 12 : start_month - 1;
    // This must come before the chrono values are built, because std::chrono::year cannot
    // represent numbers beyond its own limits and would hold an unspecified value for them.
    if (fiscal_year < static_cast<int>(year::min()) || last_year > static_cast<int>(year::max())) return std::nullopt;
    const Date first{year{fiscal_year}, month{start_month}, day{1}};
    // The last day is looked up from the calendar and not assumed. Start month 3 and fiscal year
    // 2023 end on 2024-02-29, a year earlier on 2023-02-28.
    const Date last{year_month_day_last{year{static_cast<int>(last_year)}, month_day_last{month{last_month}}}};
    if (!first.ok() || !last.ok()) return std::nullopt;
    return FiscalYearBounds{first, last};
}

// Stored periods take precedence over the setting, so a year laid out under an earlier start month
// keeps its real bounds after the setting changes. Only periods 1 and 12 are read; if either is
// missing, or they are in the wrong order, the bounds are computed from the current start month
// instead.
Result<std::optional<FiscalYearBounds>> fiscal_year_bounds_in(SQLite::Database& db, const std::string& company_id,
                                                             std::int32_t fiscal_year) {
    SQLite::Statement q(db,
                        "SELECT period_number, start_date, end_date FROM fiscal_periods WHERE company_id = ?1 AND "
                        "fiscal_year = ?2 AND period_number IN (1, 12)");
    columns::bind_text(q, 1, company_id);
    q.bind(2, fiscal_year);
    std::optional<Date> first;
    std::optional<Date> last;
    while (q.executeStep()) {
        const auto n = q.getColumn(0).getInt64();
        // Period 1 supplies its start date and period 12 its end date. A malformed text is an
        // error and does not lead to the computed bounds, which could contradict what is stored.
        auto date = parse_date(q.getColumn(n == 1 ? 1 : 2).getString());
        if (!date) {
            return fail(CoreError::storage("Invalid date: " +
                                           date_fault(q.getColumn(n == 1 ? 1 : 2).getString())));
        }
        (n == 1 ? first : last) = *date;
    }
    if (first && last && *first <= *last) return std::optional<FiscalYearBounds>(FiscalYearBounds{*first, *last});
    return fiscal_year_bounds_for(fiscal_year, fiscal_year_start_month_in(db, company_id));
}

// Gives the start month that applies to this one year. If the year is stored from January and the
// setting now says 7, the result is still 1. The setting is used directly only when the year has
// no bounds, as with a number outside the range of std::chrono::year.
Result<unsigned> fiscal_year_start_month_of(SQLite::Database& db, const std::string& company_id,
                                            std::int32_t fiscal_year) {
    auto bounds = fiscal_year_bounds_in(db, company_id, fiscal_year);
    if (!bounds) return std::unexpected(bounds.error());
    if (!*bounds) return fiscal_year_start_month_in(db, company_id);
    return static_cast<unsigned>((*bounds)->first_day.month());
}

// Adding months carries into the next calendar year: fiscal year 2024, start month 7 and period 9
// is July 2024 plus 8 months, March 2025. The cast to a signed number before subtracting lets
// period 0 come out as the month before the year, here June 2024, where an unsigned 0 - 1 would
// wrap.
std::chrono::year_month fiscal_period_month(std::int32_t fiscal_year, unsigned period, unsigned start_month) {
    const std::chrono::year_month first{std::chrono::year{fiscal_year}, std::chrono::month{start_month}};
    return first + std::chrono::months{static_cast<int>(period) - 1};
}

// Uses the year's own start month, not just the setting, so the month agrees with stored periods
// that were laid out under another start month.
Result<std::chrono::year_month> fiscal_period_month_in(SQLite::Database& db, const std::string& company_id,
                                                       std::int32_t fiscal_year, unsigned period) {
    auto start = fiscal_year_start_month_of(db, company_id, fiscal_year);
    if (!start) return std::unexpected(start.error());
    return fiscal_period_month(fiscal_year, period, *start);
}

std::vector<std::int32_t> closed_fiscal_years_in(SQLite::Database& db, const std::string& company_id) {
    // SQLite evaluates each comparison to 1 or 0, so the sums count rows. A year qualifies with no
    // open period and at least one closed one; it need not have all twelve.
    SQLite::Statement q(db,
                        "SELECT fiscal_year FROM fiscal_periods WHERE company_id = ?1 GROUP BY fiscal_year "
                        "HAVING SUM(status = 'Open') = 0 AND SUM(status = 'Closed') > 0 ORDER BY fiscal_year");
    columns::bind_text(q, 1, company_id);
    std::vector<std::int32_t> years;
    while (q.executeStep()) years.push_back(q.getColumn(0).getInt());
    return years;
}

const std::string& latest_opening_year_sql() {
    // The recursive part steps down through the years that hold bookings, asking each time for the
    // largest year below the last one. With bookings in 2021, 2022 and 2024 and a limit of 2023 it
    // produces 2022, 2021 and then NULL, which ends the recursion. Each year is kept only if it
    // has a posted period 0 booking that is within the date limit and not marked as a capital
    // correction. SQLite refuses to prepare the statement if the index named by INDEXED BY does
    // not exist.
    static const std::string sql =
        "WITH RECURSIVE years(y) AS ("
        "SELECT MAX(fiscal_year) FROM transactions WHERE company_id = ?1 AND fiscal_year <= ?2 "
        "UNION ALL SELECT (SELECT MAX(b.fiscal_year) FROM transactions b WHERE b.company_id = ?1 "
        "AND b.fiscal_year < years.y) FROM years WHERE years.y IS NOT NULL) "
        "SELECT MAX(y) FROM years WHERE y IS NOT NULL AND EXISTS (SELECT 1 FROM transactions o "
        "INDEXED BY idx_transactions_period WHERE o.company_id = ?1 AND o.fiscal_year = years.y "
        "AND o.period_number = 0 AND o.is_posted = 1 AND (?3 IS NULL OR o.date <= ?3) "
        "AND NOT " + capital_correction_marked_sql("o") + ")";
    return sql;
}

// Finds the newest year, not above the given one, that has an opening booking. The optional date
// narrows the search further: an opening dated after it is passed over, and an older year can then
// be the answer.
std::optional<std::int32_t> latest_opening_year_in(SQLite::Database& db, const std::string& company_id,
                                                   std::int32_t up_to_year,
                                                   const std::optional<std::string>& up_to_date) {
    SQLite::Statement q(db, latest_opening_year_sql());
    columns::bind_text(q, 1, company_id);
    q.bind(2, up_to_year);
    if (up_to_date) {
        columns::bind_text(q, 3, *up_to_date);
    } else {
        // Binding with no value sets NULL, which makes the "?3 IS NULL" branch true and lifts the
        // date limit.
        q.bind(3);
    }
    // MAX returns one row even when no year qualifies, so the NULL test is what recognises the
    // absence of an opening.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return static_cast<std::int32_t>(q.getColumn(0).getInt64());
}

// Year 9999 is accepted only with start month 1, where it ends on 9999-12-31. With start month 2
// its twelfth period would be January 10000, which no longer fits a four-digit year.
bool fiscal_year_can_have_periods(std::int32_t fiscal_year, unsigned start_month) {
    return fiscal_year >= 1 && fiscal_year <= 9999 && !(fiscal_year == 9999 && start_month > 1);
}

namespace {

constexpr std::string_view kMarkerPrefix = kYearEndCloseMark;

// A marker's value read as the close wrote it: whether it is a JSON object, then the two
// ids where they are whole numbers. ?1 the value.
constexpr const char* kMarkerValue =
    "SELECT CASE WHEN json_valid(?1) THEN json_type(?1) = 'object' ELSE 0 END, "
    "CASE WHEN json_valid(?1) THEN CASE WHEN json_type(?1, '$.closing_id') = 'integer' THEN "
    "json_extract(?1, '$.closing_id') END END, "
    "CASE WHEN json_valid(?1) THEN CASE WHEN json_type(?1, '$.opening_id') = 'integer' THEN "
    "json_extract(?1, '$.opening_id') END END";

// Takes back apart what year_end_marker_key puts together. The whole rest of the key must be one
// number that fits 32 bits, so a bare prefix or a rest such as "2023x" gives no year.
std::optional<std::int32_t> marker_year(std::string_view key) {
    if (!key.starts_with(kMarkerPrefix)) return std::nullopt;
    key.remove_prefix(kMarkerPrefix.size());
    std::int32_t year = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), year);
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return year;
}

// The marks of the year-end close: of one year, or of every year.
Result<std::vector<ServerMark>> marker_marks(SQLite::Database& db, const std::string& company_id,
                                             std::optional<std::int32_t> year) {
    // Asking for the whole kind can also return keys that do not end in a year; read_markers drops
    // those. The branch for one year builds the exact key and gives an empty list when there is no
    // such mark.
    if (!year) return marks_of_kind_in(db, company_id, kYearEndCloseMark);
    const std::string key = year_end_marker_key(*year);
    auto value = read_mark_in(db, company_id, key);
    if (!value) return std::unexpected(value.error());
    std::vector<ServerMark> out;
    if (*value) out.push_back(ServerMark{key, std::move(**value)});
    return out;
}

// Reads marks into markers, newest year first. Keys without a year are skipped before their value
// is looked at, while a value that is not a JSON object fails the whole read, so damaged data is
// not mistaken for a year that was not closed.
Result<std::vector<YearEndMarker>> read_markers(SQLite::Database& db, const std::string& company_id,
                                                std::optional<std::int32_t> year) {
    auto marks = marker_marks(db, company_id, year);
    if (!marks) return std::unexpected(marks.error());
    std::vector<YearEndMarker> out;
    for (const auto& mark : *marks) {
        const auto marked = marker_year(mark.key);
        if (!marked) continue;
        // SQLite's own JSON functions parse the value. The statement tests validity before it asks
        // for a type, because json_type raises an error on malformed text.
        CachedStatement q(db, kMarkerValue);
        columns::bind_text(*q, 1, mark.value);
        if (!q->executeStep() || q->getColumn(0).getInt() == 0) {
            return fail(CoreError::storage("Invalid year-end marker of " + std::to_string(*marked)));
        }
        YearEndMarker m;
        m.year = *marked;
        // An id that is absent or not a whole number leaves its field empty and is no error.
        // close_stands then treats a marker without a closing id as a close that does not stand.
        if (!q->getColumn(1).isNull()) m.closing_id = q->getColumn(1).getInt64();
        if (!q->getColumn(2).isNull()) m.opening_id = q->getColumn(2).getInt64();
        out.push_back(m);
    }
    // latest_standing_close_in relies on this descending order: it returns the first marker that
    // stands without comparing years.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.year > b.year; });
    return out;
}

// Whether booking `id` is in the books, in fiscal year `year`.
bool booked_in_year(SQLite::Database& db, const std::string& company_id, std::int64_t id, std::int32_t year) {
    // The year is part of the condition, so an id that exists but belongs to another fiscal year
    // does not count. Whether the booking is posted plays no part here.
    CachedStatement q(db, "SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2 AND fiscal_year = ?3");
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    q->bind(3, year);
    return q->executeStep();
}

// The marker alone does not prove a close. Its closing booking must still exist in the marked
// year, so a mark left behind after that booking is gone no longer blocks anything. The opening id
// is not considered.
bool close_stands(SQLite::Database& db, const std::string& company_id, const YearEndMarker& marker) {
    return marker.closing_id && booked_in_year(db, company_id, *marker.closing_id, marker.year);
}

}  // namespace

std::string year_end_marker_key(std::int32_t year) { return std::string(kMarkerPrefix) + std::to_string(year); }

// A year without a mark comes back as a marker with both ids empty, so callers see "not closed"
// through the same path as a marker whose close no longer stands.
Result<YearEndMarker> year_end_marker_in(SQLite::Database& db, const std::string& company_id, std::int32_t year) {
    auto markers = read_markers(db, company_id, year);
    if (!markers) return std::unexpected(markers.error());
    if (markers->empty()) return YearEndMarker{.year = year, .closing_id = std::nullopt, .opening_id = std::nullopt};
    return markers->front();
}

Result<std::vector<YearEndMarker>> year_end_markers_in(SQLite::Database& db, const std::string& company_id) {
    return read_markers(db, company_id, std::nullopt);
}

Result<bool> year_end_close_stands_in(SQLite::Database& db, const std::string& company_id, std::int32_t year) {
    auto marker = year_end_marker_in(db, company_id, year);
    if (!marker) return std::unexpected(marker.error());
    return close_stands(db, company_id, *marker);
}

// Markers whose closing booking is gone are passed over. If 2024 and 2023 are marked but only the
// closing booking of 2023 still exists, the result is 2023.
Result<std::optional<std::int32_t>> latest_standing_close_in(SQLite::Database& db, const std::string& company_id) {
    auto markers = year_end_markers_in(db, company_id);
    if (!markers) return std::unexpected(markers.error());
    for (const auto& marker : *markers) {
        if (close_stands(db, company_id, marker)) return std::optional<std::int32_t>(marker.year);
    }
    return std::optional<std::int32_t>{};
}

// Guards the time before the latest closed year, not that year itself. With a standing close of
// calendar year 2023, 2022-12-31 is refused and 2023-01-01 passes; dates inside the closed year
// are left to the period checks of the caller.
Result<void> ensure_not_before_standing_close_in(SQLite::Database& db, const std::string& company_id,
                                                 const Date& date) {
    auto latest = latest_standing_close_in(db, company_id);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) return {};
    // The bounds come from the stored periods where possible, so the limit follows the closed
    // year's real first day even if the start month has changed since. Without bounds there is no
    // day to compare with, and the date passes.
    auto bounds = fiscal_year_bounds_in(db, company_id, **latest);
    if (!bounds) return std::unexpected(bounds.error());
    if (*bounds && date < (*bounds)->first_day) return fail(CoreError::period_closed(**latest, 0));
    return {};
}

// Checks a booking's date and its named year and period together, since the two may disagree. The
// date must not lie before the latest standing close, and neither a period that holds the date nor
// the named period may be closed.
Result<void> ensure_booking_place_open_in(SQLite::Database& db, const std::string& company_id, const Date& date,
                                          std::int32_t fiscal_year, std::uint8_t period_number) {
    if (auto after = ensure_not_before_standing_close_in(db, company_id, date); !after) return after;
    // Period 0 is the opening and has no row among the twelve planned periods, so period status
    // cannot answer for it. It is refused when the close of its own year stands, and the status of
    // the period that holds its date is not consulted.
    if (period_number == 0) {
        auto closed = year_end_close_stands_in(db, company_id, fiscal_year);
        if (!closed) return std::unexpected(closed.error());
        if (*closed) return fail(CoreError::period_closed(fiscal_year, 0));
        return {};
    }
    // The search goes by date and is not limited to the named fiscal year. A closed period holding
    // the date refuses the booking even if the caller names a different, open period.
    auto holding = fiscal_periods_holding(db, company_id, date);
    if (!holding) return std::unexpected(holding.error());
    bool named_among_them = false;
    for (const auto& p : *holding) {
        if (p.status == PeriodStatus::Closed) return fail(CoreError::period_closed(p.fiscal_year, p.period_number));
        named_among_them = named_among_them || (p.fiscal_year == fiscal_year && p.period_number == period_number);
    }
    // The named period was among those just found, so its status has already been tested and a
    // second lookup can be skipped.
    if (named_among_them) return {};
    // The named period does not hold the date, or no stored period does. It is still looked up by
    // number, because naming a closed period must be refused whatever the date says.
    auto named = fiscal_period_status(db, company_id, fiscal_year, period_number);
    if (!named) return std::unexpected(named.error());
    if (*named == PeriodStatus::Closed) return fail(CoreError::period_closed(fiscal_year, period_number));
    return {};
}

namespace {

// The fiscal years that hold bookings, ascending: one seek per year in the year index.
std::vector<std::int32_t> booked_years(SQLite::Database& db, const std::string& company_id) {
    SQLite::Statement q(db,
                        "SELECT MIN(fiscal_year) FROM transactions INDEXED BY idx_transactions_year_id "
                        "WHERE company_id = ?1 AND fiscal_year > ?2");
    std::vector<std::int32_t> years;
    // The query asks for years strictly above this value, so starting at the smallest 64-bit
    // number leaves no realistic year out. Each year found then becomes the next lower limit:
    // 2021, 2022 and 2024 take three rounds, and a fourth gets NULL and ends the loop.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        // SQLite does not accept new bindings on a statement that has been stepped until it is
        // reset, so the reset has to come first in each round.
        q.reset();
        columns::bind_text(q, 1, company_id);
        q.bind(2, static_cast<int64_t>(after));
        if (!q.executeStep() || q.getColumn(0).isNull()) break;
        after = q.getColumn(0).getInt64();
        years.push_back(static_cast<std::int32_t>(after));
    }
    return years;
}

}  // namespace

// Looks for the first booking that stands in the way of a new start month, and changes nothing.
// Years without stored periods are tested first, then stored years that could be laid out anew.
// The last member of the result is filled only in the second case, with the year whose new dates
// would cover the booking.
std::optional<BookingMovedByStartMonth> booking_moved_by_start_month_in(SQLite::Database& db,
                                                                         const std::string& company_id,
                                                                         unsigned start_month) {
    // A year without periods: its bookings lie where the start month places their dates.
    // One that the new start month places in another year, or (outside the opening, period
    // 0) in another period, moves.
    SQLite::Statement laid_out(db, "SELECT 1 FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 LIMIT 1");
    // This repeats the arithmetic of fiscal_place_of in SQL and must stay in step with it. For
    // 2024-03-15 and start month 7 the comparison 3 < 7 counts as 1, giving year 2024 - 1 = 2023
    // and period 9, so a booking kept as 2024, period 3 is reported. An opening is tested for its
    // year only.
    SQLite::Statement moved(
        db,
        "SELECT id FROM transactions INDEXED BY idx_transactions_year_id WHERE company_id = ?1 AND fiscal_year = ?2 "
        "AND (CAST(substr(date, 1, 4) AS INTEGER) - (CAST(substr(date, 6, 2) AS INTEGER) < ?3) <> fiscal_year OR "
        "(period_number <> 0 AND period_number <> (CAST(substr(date, 6, 2) AS INTEGER) + 12 - ?3) % 12 + 1)) "
        "ORDER BY id LIMIT 1");
    for (const std::int32_t year : booked_years(db, company_id)) {
        laid_out.reset();
        columns::bind_text(laid_out, 1, company_id);
        laid_out.bind(2, year);
        // A year with even one stored period is left to the second pass, because its bookings are
        // placed by those stored dates and not by the setting.
        if (laid_out.executeStep()) continue;
        moved.reset();
        columns::bind_text(moved, 1, company_id);
        moved.bind(2, year);
        moved.bind(3, static_cast<int>(start_month));
        if (moved.executeStep()) return BookingMovedByStartMonth{year, moved.getColumn(0).getInt64(), std::nullopt};
    }
    // A year whose stored periods would give way to the new start month's: laid out anew, it
    // must not cover the dates of another year's bookings.
    SQLite::Statement years(db,
                            "SELECT fiscal_year, MIN(start_date), MAX(end_date) FROM fiscal_periods WHERE "
                            "company_id = ?1 GROUP BY fiscal_year HAVING SUM(status = 'Closed') = 0 ORDER BY "
                            "fiscal_year");
    // Years with a closed period are already excluded by the HAVING clause; years with bookings
    // are sorted out inside the loop. What remains are the years for which year_may_give_way would
    // hold.
    columns::bind_text(years, 1, company_id);
    SQLite::Statement booked(db, "SELECT 1 FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 LIMIT 1");
    SQLite::Statement covered(db,
                              "SELECT fiscal_year, id FROM transactions INDEXED BY idx_transactions_date WHERE "
                              "company_id = ?1 AND date >= ?2 AND date <= ?3 AND fiscal_year <> ?4 ORDER BY date, "
                              "id LIMIT 1");
    while (years.executeStep()) {
        const auto year = static_cast<std::int32_t>(years.getColumn(0).getInt64());
        const auto bounds = fiscal_year_bounds_for(year, start_month);
        if (!bounds) continue;
        // The year already runs from the first to the last day that the new month gives, so its
        // outer dates would not change. Dates are stored as year-month-day text, which makes MIN
        // and MAX on text pick the earliest and latest day.
        if (years.getColumn(1).getString() == format_date(bounds->first_day) &&
            years.getColumn(2).getString() == format_date(bounds->last_day)) {
            continue;
        }
        booked.reset();
        columns::bind_text(booked, 1, company_id);
        booked.bind(2, year);
        // A year that holds bookings keeps its stored periods, so it will not be laid out over
        // anyone else's dates.
        if (booked.executeStep()) continue;
        covered.reset();
        columns::bind_text(covered, 1, company_id);
        columns::bind_date(covered, 2, bounds->first_day);
        columns::bind_date(covered, 3, bounds->last_day);
        covered.bind(4, year);
        // Suppose 2024 is stored from January to December and holds nothing, and the new start
        // month is 7. It would then run from 2024-07-01 to 2025-06-30 and cover a booking of
        // fiscal year 2025 dated 2025-03-10. The result names 2025 and that booking first, then
        // 2024 as the year that would cover it.
        if (covered.executeStep()) {
            return BookingMovedByStartMonth{static_cast<std::int32_t>(covered.getColumn(0).getInt64()),
                                            covered.getColumn(1).getInt64(), year};
        }
    }
    return std::nullopt;
}

namespace {

// Both dates belong to the period: the end is the last day of its month, not the first day after
// it.
struct PlannedPeriod {
    std::int32_t number;
    Date start;
    Date end;
};

// The twelve periods of `fiscal_year` as the start month lays them out: one calendar
// month each, period 1 in the start month.
std::vector<PlannedPeriod> planned_periods(std::int32_t fiscal_year, unsigned start_month) {
    using namespace std::chrono;
    // The list is in order and without gaps, and entry n - 1 is period n; stored_layout indexes it
    // that way. With fiscal year 2024 and start month 7, period 6 is December 2024 and period 8
    // runs from 2025-02-01 to 2025-02-28. The caller must first have checked that the year can
    // have periods.
    std::vector<PlannedPeriod> out;
    for (unsigned n = 1; n <= 12; ++n) {
        const year_month calendar_month = fiscal_period_month(fiscal_year, n, start_month);
        out.push_back({static_cast<std::int32_t>(n), Date{calendar_month / 1}, last_day_of(calendar_month)});
    }
    return out;
}

// Whether another layout of the year may replace its stored periods: nothing is booked
// in the year and none of its periods has been closed.
bool year_may_give_way(SQLite::Database& db, const std::string& company_id, std::int32_t fiscal_year) {
    // A booking counts whether or not it is posted. A year with nothing stored at all also answers
    // true, so the result does not show that there is anything to replace.
    SQLite::Statement q(db,
                        "SELECT EXISTS (SELECT 1 FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2) OR "
                        "EXISTS (SELECT 1 FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 AND "
                        "status = 'Closed')");
    columns::bind_text(q, 1, company_id);
    q.bind(2, fiscal_year);
    q.executeStep();
    return q.getColumn(0).getInt() == 0;
}

// Deletes without any check of its own, including closed periods. Callers must have asked
// year_may_give_way first, or bookings would be left in a year without its periods.
void remove_year_periods(SQLite::Database& db, const std::string& company_id, std::int32_t fiscal_year) {
    SQLite::Statement q(db, "DELETE FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2");
    columns::bind_text(q, 1, company_id);
    q.bind(2, fiscal_year);
    q.exec();
}

// What of a year's periods is stored, against the periods the start month gives it.
struct StoredLayout {
    // Thirteen slots let a period number serve as the index. Slot 0 stays false, and for that
    // reason the completeness count in ensure_fiscal_periods_in starts one past the beginning.
    std::vector<bool> numbers = std::vector<bool>(13, false);  // by period number 1..12
    bool any = false;        // some period of the year is stored
    bool elsewhere = false;  // a stored period lies where the start month puts none
};

StoredLayout stored_layout(SQLite::Database& db, const std::string& company_id, std::int32_t fiscal_year,
                           const std::vector<PlannedPeriod>& planned) {
    CachedStatement q(db,
                      "SELECT period_number, start_date, end_date FROM fiscal_periods WHERE company_id = ?1 AND "
                      "fiscal_year = ?2");
    columns::bind_text(*q, 1, company_id);
    q->bind(2, fiscal_year);
    StoredLayout out;
    while (q->executeStep()) {
        out.any = true;
        const auto n = q->getColumn(0).getInt64();
        // A number outside 1 to 12 has no planned counterpart, and an empty plan has none for any
        // number. Both count as lying elsewhere and are not entered in the numbers, and leaving
        // here also keeps the lookups below within range.
        if (n < 1 || n > 12 || planned.empty()) {
            out.elsewhere = true;
            continue;
        }
        out.numbers[static_cast<std::size_t>(n)] = true;
        const PlannedPeriod& p = planned[static_cast<std::size_t>(n - 1)];
        // The comparison is on text, so a stored date counts as matching only in exactly the form
        // that format_date writes. One differing period is enough to mark the whole year.
        out.elsewhere = out.elsewhere || q->getColumn(1).getString() != format_date(p.start) ||
                        q->getColumn(2).getString() != format_date(p.end);
    }
    return out;
}

// Whether some stored period of the year lies where `start_month` puts none (every stored
// period does in a year that can never have periods).
bool year_lies_elsewhere(SQLite::Database& db, const std::string& company_id, std::int32_t fiscal_year,
                         unsigned start_month) {
    const std::vector<PlannedPeriod> planned = fiscal_year_can_have_periods(fiscal_year, start_month)
                                                   ? planned_periods(fiscal_year, start_month)
                                                   : std::vector<PlannedPeriod>{};
    return stored_layout(db, company_id, fiscal_year, planned).elsewhere;
}

// The days a year's stored periods hold: the first day of the earliest to the last day of
// the latest; none when no period of the year is stored.
Result<std::optional<FiscalYearBounds>> stored_year_extent(SQLite::Database& db, const std::string& company_id,
                                                           std::int32_t fiscal_year) {
    // Only the outer days are taken, so a gap between stored periods goes unnoticed here. With no
    // rows the aggregates still give one row of NULLs, which the test below turns into "none".
    CachedStatement q(db,
                      "SELECT MIN(start_date), MAX(end_date) FROM fiscal_periods WHERE company_id = ?1 AND "
                      "fiscal_year = ?2");
    columns::bind_text(*q, 1, company_id);
    q->bind(2, fiscal_year);
    if (!q->executeStep() || q->getColumn(0).isNull() || q->getColumn(1).isNull()) {
        return std::optional<FiscalYearBounds>{};
    }
    const std::string first_text = q->getColumn(0).getString();
    const std::string last_text = q->getColumn(1).getString();
    const auto first = parse_date(first_text);
    if (!first) return fail(CoreError::storage("Invalid date: " + date_fault(first_text)));
    const auto last = parse_date(last_text);
    if (!last) return fail(CoreError::storage("Invalid date: " + date_fault(last_text)));
    return std::optional<FiscalYearBounds>(FiscalYearBounds{*first, *last});
}

// The days a year holds once its missing periods are laid out by `start_month`: those of its
// stored periods and of the start month's periods of the numbers it lacks; none when no
// period of the year is stored.
Result<std::optional<FiscalYearBounds>> year_extent_in(SQLite::Database& db, const std::string& company_id,
                                                       std::int32_t fiscal_year, unsigned start_month) {
    // Tells how far the year will reach once it is complete, without writing anything. Stored
    // periods keep their dates and only the missing numbers are taken from the plan.
    auto held = stored_year_extent(db, company_id, fiscal_year);
    // Three cases return what was read unchanged: an error, a year with nothing stored, and a year
    // for which no periods can be planned.
    if (!held || !*held || !fiscal_year_can_have_periods(fiscal_year, start_month)) return held;
    const std::vector<PlannedPeriod> planned = planned_periods(fiscal_year, start_month);
    const StoredLayout layout = stored_layout(db, company_id, fiscal_year, planned);
    FiscalYearBounds extent = **held;
    for (const PlannedPeriod& p : planned) {
        if (layout.numbers[static_cast<std::size_t>(p.number)]) continue;
        // Mixed layouts can make a year longer than twelve months. If periods 1 to 6 are stored as
        // January to June 2024 and the start month is now 7, the missing periods 7 to 12 fall in
        // January to June 2025, and the extent becomes 2024-01-01 to 2025-06-30.
        extent.first_day = std::min(extent.first_day, p.start);
        extent.last_day = std::max(extent.last_day, p.end);
    }
    return std::optional<FiscalYearBounds>(extent);
}

// Year `fiscal_year`, to hold the days of `extent`, against the laid-out years before and
// after it. One that does not meet it gives way when it lies elsewhere than the start month
// puts it and holds nothing (its periods go, and it follows the start month as every year
// without periods does); any other refuses, naming both years and the days between.
Result<void> ensure_year_meets_neighbours_in(SQLite::Database& db, const std::string& company_id,
                                             std::int32_t fiscal_year, const FiscalYearBounds& extent,
                                             unsigned start_month) {
    for (const bool before : {true, false}) {
        // The neighbour's number is computed in 64 bits, since adding or subtracting 1 at the edge
        // of the 32-bit range would overflow. A neighbour beyond that range is skipped.
        const std::int64_t other_wide = static_cast<std::int64_t>(fiscal_year) + (before ? -1 : 1);
        if (other_wide < std::numeric_limits<std::int32_t>::min() ||
            other_wide > std::numeric_limits<std::int32_t>::max()) {
            continue;
        }
        const auto other = static_cast<std::int32_t>(other_wide);
        // The neighbour is measured as it will be when complete, not just by the periods it has
        // now. Otherwise a half laid out year would show a gap that its missing periods are going
        // to fill.
        auto held = year_extent_in(db, company_id, other, start_month);
        if (!held) return std::unexpected(held.error());
        if (!*held) continue;
        const auto apart = before ? years_apart(other, **held, extent) : years_apart(fiscal_year, extent, **held);
        if (!apart) continue;
        // Both conditions are needed. Bookings or a closed period bind a year to its dates, and a
        // year that already lies where the start month puts it would come back identical, so
        // removing it would solve nothing.
        if (year_may_give_way(db, company_id, other) && year_lies_elsewhere(db, company_id, other, start_month)) {
            remove_year_periods(db, company_id, other);
            continue;
        }
        // A refusal for the following year can come after the preceding year's periods have been
        // removed. The caller has to run this in a transaction and roll it back on an error to get
        // them back.
        return fail(years_apart_error(fiscal_year, *apart));
    }
    return {};
}

// The fiscal years with stored periods, ascending.
std::vector<std::int32_t> laid_out_years(SQLite::Database& db, const std::string& company_id) {
    SQLite::Statement q(db,
                        "SELECT DISTINCT fiscal_year FROM fiscal_periods WHERE company_id = ?1 ORDER BY fiscal_year");
    columns::bind_text(q, 1, company_id);
    std::vector<std::int32_t> years;
    while (q.executeStep()) years.push_back(static_cast<std::int32_t>(q.getColumn(0).getInt64()));
    return years;
}

}  // namespace

// Expects two consecutive years and sets the later year's number to the earlier one plus 1.
// Nothing is returned when the later year starts on the very day after the earlier one ends.
std::optional<YearsApart> years_apart(std::int32_t earlier_year, const FiscalYearBounds& earlier,
                                      const FiscalYearBounds& later) {
    using std::chrono::days;
    using std::chrono::sys_days;
    // Going through sys_days makes this true calendar arithmetic: the day after 2023-12-31 is
    // 2024-01-01, and month lengths and leap days are taken care of.
    const Date after_earlier{sys_days{earlier.last_day} + days{1}};
    if (after_earlier == later.first_day) return std::nullopt;
    YearsApart apart;
    apart.earlier_year = earlier_year;
    apart.later_year = earlier_year + 1;
    // A gap is reported by its first and last uncovered day. If the earlier year ends on
    // 2023-12-31 and the later starts on 2024-07-01, that is 2024-01-01 to 2024-06-30.
    if (after_earlier < later.first_day) {
        apart.first_day = after_earlier;
        apart.last_day = Date{sys_days{later.first_day} - days{1}};
    } else {
        apart.overlap = true;
        // The later of the two starts and the earlier of the two ends bound the shared days. An
        // earlier year ending on 2024-06-30 beside a later year that runs from 2024-01-01 to
        // 2024-12-31 gives 2024-01-01 to 2024-06-30.
        apart.first_day = std::max(later.first_day, earlier.first_day);
        apart.last_day = std::min(earlier.last_day, later.last_day);
    }
    return apart;
}

CoreError years_apart_error(std::int32_t fiscal_year, const YearsApart& apart) {
    // The pair is ordered by time, while the message is written from the point of view of the year
    // being worked on, so the other one is picked by comparison. The text after the bar carries
    // name and value pairs joined by "&".
    const std::int32_t other = apart.earlier_year == fiscal_year ? apart.later_year : apart.earlier_year;
    const char* key = apart.overlap ? "error.period.years_overlap" : "error.period.gap_between_years";
    return CoreError::validation(std::string(key) + "|fiscal_year=" + std::to_string(fiscal_year) +
                                 "&other_fiscal_year=" + std::to_string(other) +
                                 "&start_date=" + format_date(apart.first_day) +
                                 "&end_date=" + format_date(apart.last_day));
}

// Tests a start month before it is adopted and changes nothing. It reports the lowest year that
// must keep its periods and would not join up with a neighbour that follows the new month,
// together with the gap or overlap on either side.
Result<std::optional<YearApartFromStartMonth>> year_apart_from_start_month_in(SQLite::Database& db,
                                                                              const std::string& company_id,
                                                                              unsigned start_month) {
    using Found = std::optional<YearApartFromStartMonth>;
    // The years that keep their periods whatever the start month; every other year lies
    // where the start month puts it (laid out anew, or not laid out yet).
    std::set<std::int32_t> kept;
    // The set is completed before any year is compared, because the loop below must know of both
    // neighbours whether they are kept too.
    for (const std::int32_t year : laid_out_years(db, company_id)) {
        if (!year_may_give_way(db, company_id, year)) kept.insert(year);
    }
    for (const std::int32_t year : kept) {
        auto held = year_extent_in(db, company_id, year, start_month);
        if (!held) return std::unexpected(held.error());
        if (!*held) continue;
        YearApartFromStartMonth found;
        found.fiscal_year = year;
        found.bounds = **held;
        for (const bool before : {true, false}) {
            const std::int64_t other = static_cast<std::int64_t>(year) + (before ? -1 : 1);
            // A neighbour that is itself kept is skipped, since only neighbours that follow the
            // start month are compared here. The year limits are tested first, so the cast to 32
            // bits cannot lose anything.
            if (other < 1 || other > 9999 || kept.contains(static_cast<std::int32_t>(other))) continue;
            const auto other_year = static_cast<std::int32_t>(other);
            if (!fiscal_year_can_have_periods(other_year, start_month)) continue;
            // The neighbour's bounds are computed even if it has stored periods, because those
            // would give way. With 2023 kept as a calendar year and start month 7, fiscal year
            // 2022 would run to 2023-06-30 and overlap by six months, while 2024 would start on
            // 2024-07-01 and leave 2024-01-01 to 2024-06-30 open. Both are reported, the earlier
            // first.
            const auto given = fiscal_year_bounds_for(other_year, start_month);
            if (!given) continue;
            const auto apart = before ? years_apart(other_year, *given, found.bounds)
                                      : years_apart(year, found.bounds, *given);
            if (apart) found.apart.push_back(*apart);
        }
        if (found.apart.empty()) continue;
        SQLite::Statement booked(
            db, "SELECT EXISTS (SELECT 1 FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2)");
        columns::bind_text(booked, 1, company_id);
        booked.bind(2, year);
        // This separates the two reasons for keeping a year: true means that it holds bookings,
        // false that a closed period alone binds it.
        found.booked = booked.executeStep() && booked.getColumn(0).getInt() != 0;
        return Found(std::move(found));
    }
    return Found{};
}

// Brings stored years into line with the start month that is now in the settings, so the setting
// has to be written first. Years with bookings or a closed period stay as they are, and years
// without stored periods are not created.
Result<void> relay_fiscal_years_in(SQLite::Database& db, const std::string& company_id) {
    const unsigned start_month = fiscal_year_start_month_in(db, company_id);
    std::vector<std::int32_t> relaid;
    for (const std::int32_t year : laid_out_years(db, company_id)) {
        // The years are only collected here. Deleting is left until each year has been judged
        // against the table as it was at the start.
        if (year_lies_elsewhere(db, company_id, year, start_month) && year_may_give_way(db, company_id, year)) {
            relaid.push_back(year);
        }
    }
    // All of them go first: each is then laid out beside the new periods of the others.
    for (const std::int32_t year : relaid) remove_year_periods(db, company_id, year);
    for (const std::int32_t year : relaid) {
        // A year that can never have periods by the new month is not laid out again.
        if (!fiscal_year_can_have_periods(year, start_month)) continue;
        // A failure here comes after the removals above. Only rolling back the surrounding
        // transaction restores the old periods, so the caller must not commit when this returns an
        // error.
        if (auto made = ensure_fiscal_periods_in(db, company_id, year); !made) return made;
    }
    return {};
}

// Covers the moment before something is placed in a year that has no periods yet, and lays out
// none itself. It can still write: a neighbour that holds nothing and lies elsewhere loses its
// periods in the shared check.
Result<void> ensure_placed_year_meets_neighbours_in(SQLite::Database& db, const std::string& company_id,
                                                    std::int32_t fiscal_year, unsigned start_month) {
    auto own = stored_year_extent(db, company_id, fiscal_year);
    if (!own) return std::unexpected(own.error());
    // A year with stored periods passes without a comparison; its fit is examined when missing
    // periods are added to it.
    if (*own) return {};
    const auto given = fiscal_year_bounds_for(fiscal_year, start_month);
    if (!given) return {};
    return ensure_year_meets_neighbours_in(db, company_id, fiscal_year, *given, start_month);
}

// Fills in the missing periods of one year and can be repeated: a year with all twelve numbers
// gets no new rows, unless it lies elsewhere and may give way. The steps depend on their order.
// The year's own outdated layout goes first, then its bookings and neighbours are checked against
// the dates it will have, and only then are rows inserted. An error can follow deletions or
// inserts, so the call belongs in a transaction.
Result<void> ensure_fiscal_periods_in(SQLite::Database& db, const std::string& company_id, std::int32_t fiscal_year) {
    const unsigned start_month = fiscal_year_start_month_in(db, company_id);

    // Dates are stored with a four-digit year: every period must lie in the years 1..9999,
    // so the last year is refused when its periods would run into the year 10000.
    if (!fiscal_year_can_have_periods(fiscal_year, start_month)) {
        return fail(CoreError::validation("error.period.invalid_year"));
    }
    const std::vector<PlannedPeriod> planned = planned_periods(fiscal_year, start_month);

    // The year's stored periods. When they lie elsewhere than the start month puts them and
    // the year holds nothing yet, they give way to the start month's periods; a year that
    // holds bookings keeps its periods and only gets its missing numbers.
    StoredLayout layout = stored_layout(db, company_id, fiscal_year, planned);
    if (layout.elsewhere && year_may_give_way(db, company_id, fiscal_year)) {
        remove_year_periods(db, company_id, fiscal_year);
        // The record must be cleared along with the rows. Otherwise the old numbers would still
        // count as stored, and the loop at the end would skip the periods that were just deleted.
        layout = StoredLayout{};
    }
    const std::vector<bool>& stored = layout.numbers;

    // A year laid out anew holds every booking of its own: none may lie outside its dates.
    if (std::none_of(stored.begin(), stored.end(), [](bool b) { return b; })) {
        SQLite::Statement outside(db,
                                  "SELECT id, date FROM transactions INDEXED BY idx_transactions_year_id WHERE "
                                  "company_id = ?1 AND fiscal_year = ?2 AND (date < ?3 OR date > ?4) ORDER BY id "
                                  "LIMIT 1");
        columns::bind_text(outside, 1, company_id);
        outside.bind(2, fiscal_year);
        columns::bind_date(outside, 3, planned.front().start);
        columns::bind_date(outside, 4, planned.back().end);
        // An opening booking is included, since period 0 also has to lie within its year's dates.
        // The booking with the lowest id is named in the error so that the user has a concrete one
        // to look at.
        if (outside.executeStep()) {
            return fail(CoreError::validation(
                "error.period.booking_outside_year|fiscal_year=" + std::to_string(fiscal_year) +
                "&start_date=" + format_date(planned.front().start) + "&end_date=" + format_date(planned.back().end) +
                "&transaction_id=" + std::to_string(outside.getColumn(0).getInt64()) +
                "&date=" + outside.getColumn(1).getString()));
        }
    }

    // Every date lies in exactly one fiscal year: the days the year will hold once its
    // missing periods are laid out must follow the year before it and meet the year after.
    if (std::count(stored.begin() + 1, stored.end(), true) < 12) {
        FiscalYearBounds extent{planned.front().start, planned.back().end};
        // With nothing stored the plan alone is the extent. Otherwise stored periods may reach
        // beyond the plan, and the neighbours must be compared with both together.
        if (layout.any) {
            auto held = year_extent_in(db, company_id, fiscal_year, start_month);
            if (!held) return std::unexpected(held.error());
            if (*held) extent = **held;
        }
        if (auto meets = ensure_year_meets_neighbours_in(db, company_id, fiscal_year, extent, start_month); !meets) {
            return meets;
        }
    }

    // No date lies in two fiscal years: a new period that meets a period of another year
    // is refused, unless that year holds nothing, in which case its periods go.
    SQLite::Statement overlap(db,
                              "SELECT fiscal_year, period_number, start_date, end_date FROM fiscal_periods WHERE "
                              "company_id = ?1 AND start_date <= ?3 AND end_date >= ?2 AND NOT (fiscal_year = ?4 AND "
                              "period_number = ?5) ORDER BY fiscal_year, period_number LIMIT 1");
    // A booking lies in the period whose dates hold its date, for good: a new period is not
    // laid out over a booking that lies in another year or period (the opening, period 0,
    // lies anywhere in its own year).
    SQLite::Statement booked_elsewhere(db,
                                       "SELECT id, date, fiscal_year, period_number FROM transactions INDEXED BY "
                                       "idx_transactions_date WHERE company_id = ?1 AND date >= ?2 AND date <= ?3 AND "
                                       "NOT (fiscal_year = ?4 AND period_number IN (?5, 0)) ORDER BY date, id LIMIT 1");
    SQLite::Statement insert(db,
                             "INSERT OR IGNORE INTO fiscal_periods (company_id, fiscal_year, period_number, "
                             "description, start_date, end_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const PlannedPeriod& p : planned) {
        // A number that is already stored is left alone even if its dates differ from the plan;
        // this is how a year with bookings keeps its periods.
        if (stored[static_cast<std::size_t>(p.number)]) continue;
        // The query returns one overlapping period at a time, and a new period can touch several
        // years. After a year has given way the search runs again, until nothing overlaps or a
        // period is found that cannot go. Each repeat follows a deletion, so the loop ends.
        for (;;) {
            overlap.reset();
            columns::bind_text(overlap, 1, company_id);
            columns::bind_date(overlap, 2, p.start);
            columns::bind_date(overlap, 3, p.end);
            overlap.bind(4, fiscal_year);
            overlap.bind(5, p.number);
            if (!overlap.executeStep()) break;
            const auto other_year = static_cast<std::int32_t>(overlap.getColumn(0).getInt64());
            const std::string other_period = std::to_string(overlap.getColumn(1).getInt64());
            const std::string other_start = overlap.getColumn(2).getString();
            const std::string other_end = overlap.getColumn(3).getString();
            // The columns were copied into variables beforehand because they can no longer be read
            // after the reset. Resetting first also ends the read on fiscal_periods before rows
            // are deleted from that same table.
            overlap.reset();
            // An overlap inside the year itself is refused at once. Removing the year's periods
            // would also take away the ones this loop has already inserted.
            if (other_year != fiscal_year && year_may_give_way(db, company_id, other_year)) {
                remove_year_periods(db, company_id, other_year);
                continue;
            }
            return fail(CoreError::validation(
                "error.period.overlap|fiscal_year=" + std::to_string(fiscal_year) +
                "&period_number=" + std::to_string(p.number) + "&start_date=" + format_date(p.start) +
                "&end_date=" + format_date(p.end) + "&other_fiscal_year=" + std::to_string(other_year) +
                "&other_period_number=" + other_period + "&other_start_date=" + other_start +
                "&other_end_date=" + other_end));
        }
        booked_elsewhere.reset();
        columns::bind_text(booked_elsewhere, 1, company_id);
        columns::bind_date(booked_elsewhere, 2, p.start);
        columns::bind_date(booked_elsewhere, 3, p.end);
        booked_elsewhere.bind(4, fiscal_year);
        booked_elsewhere.bind(5, p.number);
        // If period 3 is to cover March 2024, a booking dated 2024-03-10 and kept as period 4 of
        // the same year stops it, as does one kept in another year. Bookings already kept as
        // period 3, or as the opening of this year, are left out by the query.
        if (booked_elsewhere.executeStep()) {
            return fail(CoreError::validation(
                "error.period.booked_elsewhere|fiscal_year=" + std::to_string(fiscal_year) +
                "&period_number=" + std::to_string(p.number) + "&start_date=" + format_date(p.start) +
                "&end_date=" + format_date(p.end) +
                "&transaction_id=" + std::to_string(booked_elsewhere.getColumn(0).getInt64()) +
                "&date=" + booked_elsewhere.getColumn(1).getString() +
                "&booked_fiscal_year=" + std::to_string(booked_elsewhere.getColumn(2).getInt64()) +
                "&booked_period_number=" + std::to_string(booked_elsewhere.getColumn(3).getInt64())));
        }
        // The same prepared statement serves all missing periods. The column list leaves out the
        // status, so a new row gets the table's default, and OR IGNORE skips a row that would
        // break a uniqueness rule without raising an error.
        insert.reset();
        columns::bind_text(insert, 1, company_id);
        insert.bind(2, fiscal_year);
        insert.bind(3, p.number);
        columns::bind_text(insert, 4, "Periode " + std::to_string(p.number));
        columns::bind_date(insert, 5, p.start);
        columns::bind_date(insert, 6, p.end);
        insert.exec();
    }
    return {};
}

Result<void> ensure_fiscal_periods_for_year(Pool& pool, const std::string& company_id, std::int32_t fiscal_year) {
    // The year's periods come as one write: all of them or none. Called from inside another
    // write (the year-end close), they join that write.
    return with_transaction<void>(
        pool, [&](SQLite::Database& db) -> Result<void> { return ensure_fiscal_periods_in(db, company_id, fiscal_year); });
}

}  // namespace vorandel::storage
