/*
 * Runs two periodic chores, each in a loop that lasts until its stop token cuts a wait short:
 * deleting expired sessions and checking the balance. Both loops take the pool and the clock from
 * the TaskContext and drop the returned result, so a reported failure does not end them.
 */
#include "vorandel/web/maintenance_jobs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "vorandel/ledger/dates.hpp"

namespace vorandel::web {

namespace {
constexpr auto kSessionCleanupInterval = std::chrono::seconds(3600);
constexpr auto kIntegrityFirstWait = std::chrono::seconds(300);
constexpr auto kIntegrityInterval = std::chrono::seconds(86'400);
}  // namespace

std::expected<std::int64_t, std::string> cleanup_expired_sessions(storage::Pool& pool, SystemTime now) {
    const std::string cutoff = format_rfc3339(now);
    auto removed = storage::with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // Both sides are compared as text, so expires_at must be in the form format_rfc3339
        // writes. A session expiring exactly at the cutoff stays.
        SQLite::Statement q(db, "DELETE FROM sessions WHERE expires_at < ?1");
        q.bind(1, cutoff);
        return static_cast<std::int64_t>(q.exec());
    });
    if (!removed) return std::unexpected(removed.error().to_string());
    if (*removed > 0) spdlog::info("Cleaned up {} expired sessions", *removed);
    return *removed;
}

void session_cleanup_loop(std::stop_token stop, const TaskContext& context) {
    while (wait_for(stop, kSessionCleanupInterval)) {
        // A failure is passed over; the next pass comes an hour later.
        (void)cleanup_expired_sessions(*context.pool, context.clock->now());
    }
}

void integrity_loop(std::stop_token stop, const TaskContext& context) {
    if (!wait_for(stop, kIntegrityFirstWait)) return;
    // Checks before waiting, so the first check follows the short first wait rather than a full
    // day.
    do {
        (void)storage::run_balance_check(*context.pool, context.clock->now());
    } while (wait_for(stop, kIntegrityInterval));
}

}  // namespace vorandel::web
