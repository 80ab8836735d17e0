#pragma once
// The one application state that every handler and request layer receives.

#include <chrono>
#include <memory>

#include "vorandel/api/integrations/store.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

struct IntegrationsContext {
    integrations::IntegrationStore store;
    std::shared_ptr<const integrations::ProviderRegistry> registry;
};

// Copying the state copies handles only: every copy shares one pool, one pair of
// limiters and one integrations context.
struct AppState {
    std::chrono::system_clock::time_point started_at;
    storage::PoolHandle pool;
    std::shared_ptr<RateLimiter> login_limiter;
    std::shared_ptr<RateLimiter> action_limiter;
    std::shared_ptr<const IntegrationsContext> integrations;
    bool single_user = false;
};

// Single-user switch: VORANDEL_SINGLE_USER, trimmed, exactly "1", "on", "yes" or "true".
bool single_user_switch_from_env();
bool single_user_switch_value(std::string_view raw);

// Seconds since started_at; 0 when the clock is earlier than started_at.
std::int64_t uptime_seconds(const AppState& state, std::chrono::system_clock::time_point now);

// A state for background work that runs handler operations: same pool and integrations,
// its own limiters, single-user off, started now.
AppState background_app_state(const storage::PoolHandle& pool, std::shared_ptr<const IntegrationsContext> ctx);

}  // namespace vorandel::api
