#pragma once
// The session clean-up task and the daily integrity task.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include "vorandel/storage/integrity_check.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/web/background.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {

// Deletes the sessions whose expires_at lies strictly before `now` (both as RFC 3339 UTC
// text) and logs "Cleaned up N expired sessions" when any went. Returns the number removed,
// or the database error (which the task passes over until its next pass).
std::expected<std::int64_t, std::string> cleanup_expired_sessions(storage::Pool& pool, SystemTime now);

// The task body: every hour (the first time one hour after start) a clean-up pass.
void session_cleanup_loop(std::stop_token stop, const TaskContext& context);

// The task body: 300 s after start, then every 24 hours, a balance check of every company
// (storage::run_balance_check).
void integrity_loop(std::stop_token stop, const TaskContext& context);

}  // namespace vorandel::web
