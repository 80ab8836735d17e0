// The VAT-return deadline reminder and the recurring bookings, with their task loops.

#include "vorandel/web/scheduled_jobs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/recurring.hpp"
#include "vorandel/storage/recurring_templates.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::web {

namespace {

using namespace std::chrono_literals;

constexpr auto kNotificationFirstWait = 300s;
// Six hours, so a reminder that could not be sent gets about four tries a day.
constexpr auto kNotificationInterval = 21'600s;
constexpr auto kRecurringFirstWait = 10s;
constexpr auto kRecurringInterval = 3'600s;
constexpr long kReminderWindowDays = 30;

// The calendar day in the server's own time zone. localtime_r fills the caller's tm, so task
// threads share no static buffer.
Date local_date(SystemTime t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // tm counts years from 1900 and months from 0: 125 and 3 become April 2025.
    return Date{std::chrono::year{tm.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Rounds down to midnight UTC, so near midnight this can differ from local_date by a day.
Date utc_date(SystemTime t) { return Date{std::chrono::floor<std::chrono::days>(t)}; }

std::string dd_mm_yyyy(const Date& d) {
    std::array<char, 16> buffer{};
    // A four-digit year gives ten characters, such as 05-03-2025, which leaves room in the buffer
    // for the terminator.
    const int n = std::snprintf(buffer.data(), buffer.size(), "%02u-%02u-%04d", static_cast<unsigned>(d.day()),
                                static_cast<unsigned>(d.month()), static_cast<int>(d.year()));
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------- VAT-return deadline

ObDeadline next_ob_deadline(const Date& today) {
    using namespace std::chrono;
    // The candidates run in date order from 31 January of this year to 31 January of the next, so
    // the first one not yet past is the nearest. On 15 January 2025 that is Q4 of 2024 with 16
    // days left; on 1 February 2025 it is Q1 of 2025 with 88.
    const int y = static_cast<int>(today.year());
    struct Candidate {
        int quarter_year;
        unsigned quarter;
        Date deadline;
    };
    const std::array<Candidate, 5> candidates{{
        {y - 1, 4, Date{year{y}, January, day{31}}},
        {y, 1, Date{year{y}, April, day{30}}},
        {y, 2, Date{year{y}, July, day{31}}},
        {y, 3, Date{year{y}, October, day{31}}},
        {y, 4, Date{year{y + 1}, January, day{31}}},
    }};
    for (const auto& c : candidates) {
        // The deadline day itself still counts, with days_left 0.
        if (c.deadline >= today) {
            const long days_left = (sys_days{c.deadline} - sys_days{today}).count();
            return ObDeadline{c.quarter_year, c.quarter, c.deadline, days_left};
        }
    }
    // Unreachable: 31 January of the next year always follows today.
    return ObDeadline{};
}

// The year is that of the quarter, not of the deadline: the one on 31 January 2025 gives
// ob_deadline_notified_2024_Q4. A changed format would hide the flags already stored and send
// those reminders again.
std::string ob_deadline_flag_key(int year, unsigned quarter) {
    return "ob_deadline_notified_" + std::to_string(year) + "_Q" + std::to_string(quarter);
}

void check_ob_deadline(storage::Pool& pool, const Clock& clock) {
    // Without a recipient or a mail host the check ends before any flag is written, so the
    // reminder can still go out once both are set.
    const std::string address = storage::load_setting_or_default(pool, "default", "notification_email", "");
    if (address.empty()) return;
    if (storage::load_setting_or_default(pool, "default", "smtp_host", "").empty()) return;

    const ObDeadline next = next_ob_deadline(local_date(clock.now()));
    // The window includes both ends: for 30 April it opens on 31 March and closes on the day
    // itself.
    if (next.days_left < 0 || next.days_left > kReminderWindowDays) return;

    const std::string flag = ob_deadline_flag_key(next.year, next.quarter);
    // One flag per quarter keeps the later checks within the same window from mailing again.
    if (storage::load_setting_or_default(pool, "default", flag, "false") == "true") return;

    const std::string quarter_name = "Q" + std::to_string(next.quarter) + " " + std::to_string(next.year);
    const std::string subject = "Vorandel - OB-aangifte deadline " + quarter_name;
    const std::string body = "De deadline voor de OB-aangifte " + quarter_name + " is over " +
                             std::to_string(next.days_left) + " dagen (" + dd_mm_yyyy(next.deadline) +
                             ").\n\nLog in om de aangifte te controleren.";

    auto sent = api::send_email(pool, address, subject, body);
    // Returning before the flag is written leaves the quarter open, so the next check tries again.
    if (!sent) {
        spdlog::error("Failed to send OB deadline email: {}", sent.error());
        return;
    }
    spdlog::info("OB deadline reminder sent to {}", address);
    // A flag that cannot be written means the reminder goes out again at the next check.
    (void)storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Writes under company 'default', where the check above looks the flag up.
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
                            "VALUES ('default', ?1, 'true', 'Auto-set by notification')");
        q.bind(1, flag);
        q.exec();
        return {};
    });
}

// The context is taken by value, so the loop holds its own copy for as long as it runs.
void notification_loop_body(TaskContext context, std::stop_token stop) {
    if (!wait_for(stop, kNotificationFirstWait)) return;
    for (;;) {
        check_ob_deadline(*context.pool, *context.clock);
        if (!wait_for(stop, kNotificationInterval)) return;
    }
}

// ---------------------------------------------------------------- recurring bookings

void run_recurring_pass(const TaskContext& context, const Clock& clock) {
    const api::AppState state = api::background_app_state(context.pool, context.integrations);
    auto companies = storage::list_recurring_template_companies(*state.pool);
    if (!companies) return;  // tried again at the next pass
    // Read once, so all companies in a pass are judged by the same day even if it runs past
    // midnight.
    const Date today = utc_date(clock.now());
    for (const auto& company_id : *companies) {
        auto run = api::run_due_recurring_templates(state, company_id, today);
        if (!run) {
            spdlog::error("Recurring sweep failed for company {}: {}", company_id, run.error().diagnostic());
            // There is no result to read for this company; the remaining ones still get their
            // turn.
            continue;
        }
        if (!run->items.empty()) {
            spdlog::info("Recurring sweep: {} template(s) processed for company {}", run->items.size(), company_id);
        }
        // A template that cannot be booked stays due; it is named once at every pass while
        // the company's other templates go on being booked.
        for (const auto& stuck : run->failures) {
            spdlog::error("Recurring sweep failed for company {}, template {} due {}: {}", company_id,
                          stuck.template_id, stuck.next_run_date, stuck.error.diagnostic());
        }
    }
}

void recurring_loop_body(TaskContext context, std::stop_token stop) {
    if (!wait_for(stop, kRecurringFirstWait)) return;
    for (;;) {
        run_recurring_pass(context, *context.clock);
        // The hour starts when a pass ends, so passes of this loop never overlap.
        if (!wait_for(stop, kRecurringInterval)) return;
    }
}

}  // namespace vorandel::web
