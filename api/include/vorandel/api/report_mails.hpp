#pragma once
// Reports by e-mail: the monthly profit-and-loss mail and the weekly summary, both sent
// through send_email. Each answers the recipient used, or an English failure text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::report_mails {

using MailOutcome = std::expected<std::string, std::string>;

// Dutch amount: truncated to two decimals, "." between thousands, "," before the cents.
std::string format_amount_nl(const Decimal& amount);
// At most 40 characters: longer texts keep 39 and end in "…".
std::string truncate_description(const std::string& text);

struct PlMailLine {
    std::string account_id;
    std::string description;
    Decimal amount;
};
struct MonthlyPlData {
    std::string company_id;
    std::vector<PlMailLine> revenue_lines;
    std::vector<PlMailLine> cost_lines;
    Decimal total_revenue;
    Decimal total_costs;
    Decimal result;
    std::int32_t year = 0;
    std::uint8_t month = 0;
};
std::pair<std::string, std::string> compose_monthly_pl_mail(const std::string& company_name, const MonthlyPlData& data);
MailOutcome send_monthly_pl_mail(storage::Pool& pool, const std::string& company, std::int32_t year, std::uint8_t month,
                                 const std::optional<std::string>& to);

struct WeeklySummaryData {
    std::string company_id;
    std::int64_t booking_count = 0;
    Decimal debit_total;
    std::int64_t received_count = 0;
    std::int64_t pending_count = 0;
    Decimal revenue;
    Decimal costs;
    Decimal result;
    Date week_start;
    Date week_end;
};
std::pair<Date, Date> previous_week_range(const Date& day);
std::pair<std::string, std::string> compose_weekly_summary_mail(const std::string& company_name,
                                                                const WeeklySummaryData& data);
// On success also records `now` as `weekly_summary_last_sent_at` (RFC 3339, UTC).
MailOutcome send_weekly_summary_mail(storage::Pool& pool, const std::string& company, const Date& today,
                                     const std::optional<std::string>& to, SysTime now);

// One pass of the weekly task: every company that has the summary switched on, whose
// chosen weekday is today's (local date) and whose own last send was not today or later
// in this calendar week (by the local date of its stamp) gets its summary; the
// pseudo-company "system" gets none. Nothing happens without an SMTP host. Answers the
// companies sent to.
std::vector<std::string> run_weekly_summary_pass(storage::Pool& pool, SysTime now, const Date& local_date);

// A local calendar date of a moment, in the server's time zone.
Date local_date_of(SysTime t);

// Today's calendar date in the server's local time zone.
Date local_today();

}  // namespace vorandel::api::report_mails
