#include "vorandel/web/first_admin.hpp"

#include <spdlog/spdlog.h>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permission_catalogue.hpp"
#include "vorandel/storage/bank_profiles_seed.hpp"
#include "vorandel/storage/default_settings.hpp"
#include "vorandel/storage/first_admin_store.hpp"

namespace vorandel::web {

Result<void> seed_defaults(const storage::PoolHandle& pool) {
    Result<void> first_failure;
    const auto keep_first = [&](Result<void> r) {
        if (!r && first_failure) first_failure = std::move(r);
    };
    keep_first(storage::seed_bank_profiles(*pool));
    keep_first(storage::seed_settings(*pool));
    auto groups = api::seed_permissions(*pool);
    const bool groups_complete = groups.has_value();
    keep_first(std::move(groups));
    // The role conversion needs the system groups of every company; while their seeding is
    // incomplete it waits for a later start.
    if (groups_complete) {
        auto legacy = api::migrate_legacy_roles_once(*pool);
        if (!legacy) keep_first(std::unexpected(std::move(legacy.error())));
    }
    return first_failure;
}

std::expected<void, StartupFailure> ensure_first_administrator(const storage::PoolHandle& pool,
                                                               const std::string& database_url, bool single_user) {
    const auto password = env_text("ADMIN_PASSWORD");
    const bool has_password = password && !password->empty();

    if (!has_password && !single_user) {
        spdlog::info("Database initialized at {}", database_url);
        spdlog::info(
            "Geen ADMIN_PASSWORD gezet en geen users — de first-run setup-wizard verschijnt bij het openen van de "
            "loginpagina");
        return {};
    }

    // Hashing takes a noticeable part of a second: skip it at every later start, when users
    // exist and no administrator would be created. A failed read goes the full way, where
    // the creation reports the failure.
    const auto users_exist = storage::any_user_exists(*pool);
    if (!users_exist || !*users_exist) {
        // With no password given, the kiosk administrator gets a random one that nobody knows.
        const std::string secret = has_password ? *password : storage::new_uuid_v4();
        auto hash = api::hash_password(secret);
        if (!hash) return std::unexpected(StartupFailure{"Failed to hash admin password", hash.error().to_string()});
        if (auto r = storage::ensure_admin_user(*pool, "admin", *hash); !r) {
            return std::unexpected(StartupFailure{"Failed to create admin user", r.error().to_string()});
        }
    }

    spdlog::info("Database initialized at {}", database_url);
    if (has_password) {
        spdlog::info("Admin account aangemaakt met het opgegeven wachtwoord");
    } else {
        spdlog::info("Single-user kiosk: lokale admin aangemaakt (willekeurig wachtwoord)");
    }
    return {};
}

bool single_user_effective(bool switch_on, const BindAddress& bind) {
    if (!switch_on) return false;
    if (bind.loopback) return true;
    spdlog::warn(
        "VORANDEL_SINGLE_USER is ignored: single-user auto-login only works when bound to a loopback address "
        "(VORANDEL_BIND is {}); users must sign in",
        bind.ip);
    return false;
}

}  // namespace vorandel::web
