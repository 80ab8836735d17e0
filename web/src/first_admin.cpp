#include "vorandel/web/first_admin.hpp"

#include <spdlog/spdlog.h>

#include "vorandel/api/app_state.hpp"
#include "vorandel/web/config.hpp"

namespace vorandel::web {

Result<void> seed_defaults(const storage::PoolHandle& /*pool*/) {
    // Bank CSV profiles, default settings and the permission catalogue join here, in
    // that order, as their modules land.
    return {};
}

std::expected<void, StartupFailure> ensure_first_administrator(const storage::PoolHandle& /*pool*/,
                                                               const std::string& database_url) {
    const auto password = env_text("ADMIN_PASSWORD");
    const bool has_password = password && !password->empty();
    const bool single_user = api::single_user_switch_from_env();
    spdlog::info("Database initialized at {}", database_url);
    if (!has_password && !single_user) {
        spdlog::info(
            "Geen ADMIN_PASSWORD gezet en geen users — de first-run setup-wizard verschijnt bij het openen van de "
            "loginpagina");
    }
    return {};
}

}  // namespace vorandel::web
