/*
 * Reads the single-user switch from the environment, turns a start moment into an uptime, and
 * fills an application state around a given pool and integrations context.
 */
#include "vorandel/api/app_state.hpp"

#include <cstdlib>
#include <string>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
bool single_user_switch_value(std::string_view raw) {
    const std::string_view v = trim_unicode_space(raw);
    // After trimming, the match is exact and case-sensitive: " on " switches it on, while "TRUE"
    // and an empty value leave it off.
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool single_user_switch_from_env() {
    const char* raw = std::getenv("VORANDEL_SINGLE_USER");
    // An unset variable reads as off and must not reach the string_view conversion as a null
    // pointer.
    return raw != nullptr && single_user_switch_value(raw);
}

std::int64_t uptime_seconds(const AppState& state, std::chrono::system_clock::time_point now) {
    // The system clock can be set back after the start; the uptime then reads 0 instead of
    // negative.
    if (now < state.started_at) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count();
}

AppState background_app_state(const storage::PoolHandle& pool, std::shared_ptr<const IntegrationsContext> ctx) {
    AppState s;
    s.started_at = std::chrono::system_clock::now();
    s.pool = pool;
    s.login_limiter = new_rate_limiter(5, 15);
    s.action_limiter = new_rate_limiter(20, 5);
    s.integrations = std::move(ctx);
    s.single_user = false;
    return s;
}

}  // namespace vorandel::api
