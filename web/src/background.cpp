/*
 * Runs the background work of the server: eight loops, each on a supervised thread of its own.
 * start_background_tasks pairs a name with a loop body, factory_for wraps that body for the
 * supervisor, and the resulting threads go to one BackgroundTasks, whose stop_all ends them
 * together.
 */
#include "vorandel/web/background.hpp"

#include "vorandel/web/scheduled_jobs.hpp"

#include "vorandel/web/backup.hpp"
#include "vorandel/web/mailbox_job.hpp"
#include "vorandel/web/integrations_job.hpp"
#include "vorandel/web/maintenance_jobs.hpp"
#include "vorandel/web/weekly_summary_job.hpp"

namespace vorandel::web {

namespace {

using LoopBody = void (*)(std::stop_token, const TaskContext&);

// Every run gets its own copy of what the task was given at start.
TaskFactory factory_for(LoopBody body, const TaskContext& context) {
    // The factory keeps its own context for later restarts; each call copies it again, so no run
    // holds a reference into an earlier one.
    return [body, context]() -> TaskBody {
        return [body, run_context = context](std::stop_token stop) { body(stop, run_context); };
    };
}

}  // namespace

void BackgroundTasks::stop_all() {
    // Every thread is asked to stop before the first join, so the loops wind down side by side
    // instead of one after the other.
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

std::unique_ptr<BackgroundTasks> start_background_tasks(const TaskContext& context,
                                                        const SupervisorOptions& supervisor) {
    auto tasks = std::make_unique<BackgroundTasks>();
    // LoopBody is a plain function pointer, so a lambda passed here must not capture. Two of them
    // below only swap the argument order.
    auto start = [&](const char* name, LoopBody body) {
        tasks->add(start_supervised(name, factory_for(body, context), supervisor));
    };

    // 1. Backups.
    start("backup_loop", &backup_loop);
    // 2. Recurring bookings.
    start("recurring_loop", [](std::stop_token stop, const TaskContext& ctx) { recurring_loop_body(ctx, stop); });
    // 3. Session clean-up.
    start("session_cleanup_loop", &session_cleanup_loop);
    // 4. VAT-return deadline notice.
    start("notification_loop", [](std::stop_token stop, const TaskContext& ctx) { notification_loop_body(ctx, stop); });
    // 5. Mailbox polling.
    start("mailbox_loop", &mailbox_loop);
    // 6. Integrity check.
    start("integrity_loop", &integrity_loop);
    // 7. Weekly summary mail.
    start("weekly_summary_loop", &weekly_summary_loop);
    // 8. Scheduled integration syncs.
    start("integrations_loop", &integrations_loop);
    return tasks;
}

}  // namespace vorandel::web
