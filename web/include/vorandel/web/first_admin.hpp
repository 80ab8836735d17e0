#pragma once
// Start-up steps that fill a new installation: seeded defaults and the first administrator,
// and the single-user switch as it applies to the listening address.

#include <expected>
#include <string>

#include "vorandel/storage/pool.hpp"
#include "vorandel/web/config.hpp"
#include "vorandel/web/startup.hpp"

namespace vorandel::web {

// Seeds, in this order, the bank CSV profiles, the default settings, the permission
// catalogue with the system groups of every company and, once per installation after the
// system groups exist, the conversion of legacy user roles into group memberships. A
// seeding that fails is passed over without a message and the next one still runs; the
// first failure is returned for tests.
Result<void> seed_defaults(const storage::PoolHandle& pool);

// Decides from ADMIN_PASSWORD and single-user mode whether to create the first
// administrator, and logs "Database initialized at <url>" with the outcome. `single_user`
// is the mode in force (single_user_effective): bound away from loopback it is off, and
// no administrator with a random password (whom nobody could sign in as) is made, so the
// first-run setup stays open. Stops with "Failed to hash admin password" or "Failed to
// create admin user". Never logs a secret.
std::expected<void, StartupFailure> ensure_first_administrator(const storage::PoolHandle& pool,
                                                               const std::string& database_url, bool single_user);

// Whether single-user auto-login is in force: the switch is on and the server listens on
// a loopback address. Logs a warning when the switch is on but the address is not
// loopback, since the switch is then ignored.
bool single_user_effective(bool switch_on, const BindAddress& bind);

}  // namespace vorandel::web
