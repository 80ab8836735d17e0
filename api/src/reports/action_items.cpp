// The action-item checks: unbooked bank lines, pending mail, bookings with questions,
// anomalies, open periods, an unclosed year, an unfiled VAT quarter and a quiet bank.

#include "vorandel/api/reports/action_items.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <functional>

#include "vorandel/api/checks/anomaly_scan.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::reports {
namespace {

using Bind = std::function<void(SQLite::Statement&)>;

// The first column of the first row as an integer; nullopt when the query fails or
// gives no row or NULL.
std::optional<std::int64_t> scalar(const AppState& state, const char* sql, const Bind& bind) {
    // The outer result tells whether the connection and query worked, the inner optional whether
    // there was a value; the return below folds both into one nullopt. A COUNT(*) yields a row
    // even when nothing matches, so for the counting queries nullopt means failure and 0 means
    // none.
    auto value = storage::with_connection<std::optional<std::int64_t>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
            storage::CachedStatement q(db, sql);
            bind(*q);
            if (!q->executeStep() || q->getColumn(0).isNull()) return std::optional<std::int64_t>{};
            return std::optional<std::int64_t>{q->getColumn(0).getInt64()};
        });
    return value ? *value : std::nullopt;
}

// The text counterpart of scalar. The NULL test matters for MAX, which returns one row holding
// NULL when no rows match, and that must come out as no value instead of empty text.
std::optional<std::string> text_scalar(const AppState& state, const char* sql, const Bind& bind) {
    auto value = storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            storage::CachedStatement q(db, sql);
            bind(*q);
            if (!q->executeStep() || q->getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>{q->getColumn(0).getString()};
        });
    return value ? *value : std::nullopt;
}

// Builds an item whose number appears twice: in count, which the sorting uses, and as the title
// parameter "count". The title key comes from the type, so "mailbox" gives "action.mailbox.title".
ActionItem counted(const char* type, const char* severity, std::int64_t n, const char* url, bool expandable) {
    ActionItem item;
    item.type = type;
    item.severity = severity;
    item.count = n;
    item.title_key = std::string("action.") + type + ".title";
    item.title_params.emplace_back("count", n);
    item.action_url = url;
    item.expandable = expandable;
    return item;
}

// Leaves count unset, which the sorting treats as 0, so within one severity these items come after
// the counted ones. Callers add the title parameters that their text needs before storing the
// item.
ActionItem uncounted(const char* type, const char* severity, const char* url) {
    ActionItem item;
    item.type = type;
    item.severity = severity;
    item.title_key = std::string("action.") + type + ".title";
    item.action_url = url;
    return item;
}

// The bookings with anomalies that nobody dismissed; a scan that fails leaves the item out.
std::int64_t count_company_anomalies(const AppState& state, const std::string& company_id) {
    const auto groups = anomaly::detect_company_anomalies(*state.pool, company_id);
    return groups ? static_cast<std::int64_t>(groups->size()) : 0;
}

}  // namespace

std::vector<ActionItem> collect_action_items(const AppState& state, const std::string& company_id, const Date& today) {
    const int this_year = static_cast<int>(today.year());
    const int this_month = static_cast<int>(static_cast<unsigned>(today.month()));
    // Shared by the queries whose only parameter is the company. It holds a reference to
    // company_id and is used only during this call.
    const Bind company = [&](SQLite::Statement& q) { q.bind(1, company_id); };
    std::vector<ActionItem> items;

    // This check and the next two follow one pattern: a failed query and a count of zero both
    // leave the item out, so one failing check does not stop the others.
    if (auto n = scalar(state, "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'",
                        company);
        n && *n >= 1) {
        items.push_back(counted("bank_staging", "attention", *n, "/bank.html", true));
    }
    if (auto n = scalar(state, "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending'", company);
        n && *n >= 1) {
        items.push_back(counted("mailbox", "attention", *n, "/mailbox.html", true));
    }
    if (auto n = scalar(state, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND review_status = 'question'",
                        company);
        n && *n >= 1) {
        items.push_back(counted("review", "attention", *n, "/boekingen.html", false));
    }
    if (const auto n = count_company_anomalies(state, company_id); n >= 1) {
        items.push_back(counted("anomaly_check", "attention", n, "/boekingen.html", true));
    }

    // Open periods are reported only to a company that has at least one closed period; for one
    // that closes none the item would be permanent.
    if (auto closed = storage_from_state(state).periods().count_closed_periods(company_id); closed && *closed >= 1) {
        // The cut-off is the first day of the previous month. On 15 May it is 1 April, so an open
        // period that ended on 31 March counts and one that ended on 30 April does not yet. Years
        // before last year are left out.
        auto n = scalar(state,
                        "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND status = 'Open' AND fiscal_year >= ?2 "
                        "AND end_date < date('now', 'start of month', '-1 month')",
                        [&](SQLite::Statement& q) {
                            q.bind(1, company_id);
                            q.bind(2, this_year - 1);
                        });
        if (n && *n >= 1) items.push_back(counted("open_periods", "info", *n, "/periodes.html", false));
    }

    // As with the periods, an open year is mentioned only when the company has closed some year.
    if (auto closed_years = scalar(state, "SELECT COUNT(*) FROM fiscal_years WHERE company_id = ?1 AND closed = 1", company);
        closed_years && *closed_years >= 1) {
        // Finds the oldest open year up to last year that has bookings. Years without transactions
        // are passed over, and only one year is reported even if several are open.
        auto year = scalar(state,
                           "SELECT fy.year FROM fiscal_years fy WHERE fy.company_id = ?1 AND fy.closed = 0 AND fy.year <= ?2 "
                           "AND EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = fy.company_id AND "
                           "t.fiscal_year = fy.year) ORDER BY fy.year ASC LIMIT 1",
                           [&](SQLite::Statement& q) {
                               q.bind(1, company_id);
                               q.bind(2, this_year - 1);
                           });
        if (year) {
            ActionItem item = uncounted("year_not_closed", "urgent", "/jaarafsluiting.html");
            item.title_params.emplace_back("year", *year);
            items.push_back(std::move(item));
        }
    }

    // Lists the quarters to look at, oldest first. The fourth quarter of last year is included
    // from January to April, and a quarter of this year once its last month is past. In April this
    // gives last year's fourth quarter and then this year's first; in May only this year's first
    // remains.
    std::vector<std::pair<int, int>> quarters;
    if (this_month <= 4) quarters.emplace_back(this_year - 1, 4);
    for (int q = 1; q <= 4; ++q) {
        if (3 * q < this_month) quarters.emplace_back(this_year, q);
    }
    for (const auto& [y, q] : quarters) {
        auto booked = scalar(state,
                             "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 "
                             "AND period_number BETWEEN ?3 AND ?4",
                             [&, y = y, q = q](SQLite::Statement& s) {
                                 s.bind(1, company_id);
                                 s.bind(2, y);
                                 // Turns a quarter into its period numbers: quarter 2 covers 4 to
                                 // 6.
                                 s.bind(3, 3 * q - 2);
                                 s.bind(4, 3 * q);
                             });
        // A quarter without bookings needs no return, so the search goes on to the next one; a
        // failed count is treated alike.
        if (!booked || *booked == 0) continue;
        auto filed = scalar(state,
                            "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                            "AND period_type = 'quarter' AND period_number = ?3",
                            [&, y = y, q = q](SQLite::Statement& s) {
                                s.bind(1, company_id);
                                s.bind(2, y);
                                s.bind(3, q);
                            });
        if (filed && *filed > 0) continue;
        // The deadline month is the one after the quarter: 1 for last year's fourth quarter, 4 for
        // the first quarter. The first quarter is therefore "attention" during April and "urgent"
        // from May on.
        const int deadline_month = y < this_year ? 1 : 3 * q + 1;
        ActionItem item = uncounted("vat_not_filed", this_month > deadline_month ? "urgent" : "attention", "/ob-aangifte.html");
        item.title_params.emplace_back("year", std::int64_t{y});
        item.title_params.emplace_back("quarter", std::int64_t{q});
        items.push_back(std::move(item));
        // Only the oldest unfiled quarter is reported, which depends on the list being in date
        // order.
        break;
    }

    if (auto last = text_scalar(state,
                                "SELECT MAX(t.date) FROM transactions t JOIN journals j ON j.company_id = t.company_id "
                                "AND j.id = t.journal_id WHERE t.company_id = ?1 AND j.journal_type = 'Bank'",
                                company)) {
        // A company without bank bookings gives no date, and a date that cannot be parsed is
        // skipped; in both cases there is no item.
        if (auto date = parse_date(*last)) {
            const auto days = (std::chrono::sys_days{today} - std::chrono::sys_days{*date}).count();
            // Days are counted between calendar dates. With a last booking on 1 March the item
            // first appears on 16 April, which is 46 days later.
            if (days >= 46) {
                ActionItem item = uncounted("dormant_bank", "info", "/bank.html");
                item.title_params.emplace_back("days", std::int64_t{days});
                item.title_params.emplace_back("date", *last);
                items.push_back(std::move(item));
            }
        }
    }

    // The sort is stable, so items of equal severity and count stay in the order in which the
    // checks above added them.
    sort_action_items_by_severity(items);
    return items;
}

}  // namespace vorandel::api::reports
