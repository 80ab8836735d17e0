/*
 * Runs the summary pass first after 300 seconds, then 3600 seconds after each pass ends, until a
 * wait returns false.
 */
#include "vorandel/web/weekly_summary_job.hpp"

#include <chrono>

#include "vorandel/api/report_mails.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {
namespace {
constexpr auto kWeeklyFirstWait = std::chrono::seconds(300);
constexpr auto kWeeklyInterval = std::chrono::seconds(3600);
}  // namespace

void weekly_summary_loop(std::stop_token stop, const TaskContext& context) {
    if (!wait_for(stop, kWeeklyFirstWait)) return;
    do {
        // Read once per pass, so the time and the local date agree around midnight.
        const auto now = context.clock->now();
        (void)api::report_mails::run_weekly_summary_pass(*context.pool, now, api::report_mails::local_date_of(now));
    } while (wait_for(stop, kWeeklyInterval));
}

}  // namespace vorandel::web
