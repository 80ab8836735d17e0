#pragma once
// Start-up steps that fill a new installation: seeded defaults and the first administrator.

#include <expected>
#include <string>

#include "vorandel/storage/pool.hpp"
#include "vorandel/web/startup.hpp"

namespace vorandel::web {

// Seeds bank CSV profiles, default settings, the permission catalogue and the system
// groups. Each seeding that fails is passed over; the first failure is returned for tests.
Result<void> seed_defaults(const storage::PoolHandle& pool);

// Decides from ADMIN_PASSWORD and the single-user switch whether to create the first
// administrator, and logs "Database initialized at <url>" with the outcome.
std::expected<void, StartupFailure> ensure_first_administrator(const storage::PoolHandle& pool,
                                                               const std::string& database_url);

}  // namespace vorandel::web
