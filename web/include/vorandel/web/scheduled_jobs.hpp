#pragma once
// Two scheduled background jobs: the reminder of the quarterly VAT-return (OB-aangifte)
// deadline and the recurring bookings. Each has one pass, callable on its own with a
// clock, and a loop body for the task supervisor that runs the pass between its waits.

#include <optional>
#include <stop_token>
#include <string>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/web/background.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {

// ---------------------------------------------------------------- VAT-return deadline

// The quarter whose filing deadline (30 April, 31 July, 31 October, 31 January) is the
// first on or after a day, and how many days away it is.
struct ObDeadline {
    int year = 0;           // the quarter's calendar year
    unsigned quarter = 0;   // 1..4
    Date deadline{};
    long days_left = 0;
};
ObDeadline next_ob_deadline(const Date& today);

// "ob_deadline_notified_" + year + "_Q" + quarter.
std::string ob_deadline_flag_key(int year, unsigned quarter);

// One check: when `notification_email` and `smtp_host` of company `default` are set and the
// next deadline (by the local date of `clock`) is 0 to 30 days away, mails the reminder once
// per quarter and sets the quarter's flag to "true" after a successful send.
void check_ob_deadline(storage::Pool& pool, const Clock& clock);

// Task body: waits 300 s, then checks every 21,600 s until a stop is requested.
void notification_loop_body(TaskContext context, std::stop_token stop);

// ---------------------------------------------------------------- recurring bookings

// One pass: books the due dates of every company's recurring templates, with today the
// UTC date of `clock`. Failures are logged per company and never stop the other companies.
void run_recurring_pass(const TaskContext& context, const Clock& clock);

// Task body: waits 10 s, then runs a pass every 3,600 s (counted from the end of the
// previous pass) until a stop is requested.
void recurring_loop_body(TaskContext context, std::stop_token stop);

}  // namespace vorandel::web
