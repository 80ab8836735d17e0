// Store of fiscal periods and the generation of a fiscal year's twelve periods.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <string>

#include "columns.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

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

    auto start = parse_date(*start_text);
    if (!start) return fail(CoreError::storage("Invalid date: " + columns::date_parse_error(*start_text)));
    auto end = parse_date(*end_text);
    if (!end) return fail(CoreError::storage("Invalid date: " + columns::date_parse_error(*end_text)));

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
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

Result<std::pair<std::int64_t, std::int64_t>> SqliteFiscalPeriodStore::count_open_and_closed_periods(
    const std::string& company_id, std::int32_t fiscal_year) const {
    using Counts = std::pair<std::int64_t, std::int64_t>;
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

Result<void> SqliteFiscalPeriodStore::close_fiscal_year_periods(const std::string& company_id,
                                                                std::int32_t fiscal_year) const {
    return exec_with(*pool_, "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2",
                     company_id, fiscal_year);
}

Result<void> SqliteFiscalPeriodStore::ensure_fiscal_periods_for_year(const std::string& company_id,
                                                                     std::int32_t fiscal_year) const {
    return storage::ensure_fiscal_periods_for_year(*pool_, company_id, fiscal_year);
}

unsigned fiscal_year_start_month_from(std::string_view setting) {
    std::string_view digits = setting;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 1;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 1;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) return 1;
    }
    if (value == 0) return 1;
    if (value > 12) return 12;
    return static_cast<unsigned>(value);
}

Result<void> ensure_fiscal_periods_for_year(Pool& pool, const std::string& company_id, std::int32_t fiscal_year) {
    using namespace std::chrono;
    const unsigned start_month =
        fiscal_year_start_month_from(load_setting_or_default(pool, company_id, "fiscal_year_start_month", "1"));

    // Dates are stored with a four-digit year: every period must lie in the years 1..9999,
    // so the last year is refused when its periods would run into the year 10000.
    if (fiscal_year < 1 || fiscal_year > 9999 || (fiscal_year == 9999 && start_month > 1)) {
        return fail(CoreError::validation("error.period.invalid_year"));
    }

    // The twelve inserts are one write: a year gets all its periods or none. Called from
    // inside another write (the year-end close), they join that write.
    return with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT OR IGNORE INTO fiscal_periods (company_id, fiscal_year, period_number, "
                            "description, start_date, end_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (unsigned n = 1; n <= 12; ++n) {
            const unsigned month_index = (n + start_month - 2) % 12;  // 0 is January
            const unsigned calendar_month = month_index + 1;
            const int calendar_year = calendar_month < start_month ? fiscal_year + 1 : fiscal_year;
            const Date start{year{calendar_year}, month{calendar_month}, day{1}};
            const Date end{year_month_day_last{year{calendar_year}, month_day_last{month{calendar_month}}}};
            q.reset();
            columns::bind_text(q, 1, company_id);
            q.bind(2, fiscal_year);
            q.bind(3, static_cast<std::int32_t>(n));
            columns::bind_text(q, 4, "Periode " + std::to_string(n));
            columns::bind_date(q, 5, start);
            columns::bind_date(q, 6, end);
            q.exec();
        }
        return {};
    });
}

}  // namespace vorandel::storage
