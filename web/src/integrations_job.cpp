/*
 * Syncs due integrations in the background. The loop waits once, then repeats a pass at a fixed
 * interval until a stop is requested. A pass asks the API layer what is due, drops entries whose
 * company is not on the real-company list and syncs the rest one after another. Reported errors
 * are logged, and a later pass can try again.
 */
#include "vorandel/web/integrations_job.hpp"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/storage/real_companies.hpp"

namespace vorandel::web {
namespace {
constexpr auto kIntegrationsFirstWait = std::chrono::seconds(60);
constexpr auto kIntegrationsInterval = std::chrono::seconds(300);
}  // namespace

// Returns how many integrations were tried, failed syncs included. Zero also stands for a missing
// registry, no providers or a failed query.
std::size_t run_integrations_pass(const TaskContext& context) {
    if (!context.integrations || !context.integrations->registry) return 0;
    if (api::integrations::list_providers_sorted(*context.integrations->registry).empty()) return 0;
    auto due = api::integrations::list_due_integrations(*context.pool, context.clock->now());
    if (!due) {
        spdlog::warn("integrations_loop: list_due failed: {}", due.error().display());
        return 0;
    }
    // Real companies only: an integration set up in a scenario never calls its service.
    auto real = storage::real_company_ids(*context.pool);
    if (!real) {
        spdlog::warn("integrations_loop: failed to list companies: {}", real.error().to_string());
        return 0;
    }
    std::erase_if(*due, [&](const auto& integration) {
        return std::ranges::find(*real, integration.company_id) == real->end();
    });
    if (due->empty()) return 0;
    spdlog::info("integrations_loop: {} integratie(s) due voor sync", due->size());
    const api::AppState state = api::background_app_state(context.pool, context.integrations);
    for (const auto& integration : *due) {
        auto run = api::integrations::run_integration_sync(state, integration.id, integration.company_id, "scheduled");
        if (!run) {
            spdlog::warn("integrations_loop: sync {} ({}) failed: {}", integration.id, integration.provider,
                         run.error().display());
        }
    }
    return due->size();
}

// The pass is not handed the stop token, so a stop that arrives during a sync takes effect at the
// next wait.
void integrations_loop(std::stop_token stop, const TaskContext& context) {
    if (!wait_for(stop, kIntegrationsFirstWait)) return;
    do {
        (void)run_integrations_pass(context);
    } while (wait_for(stop, kIntegrationsInterval));
}

}  // namespace vorandel::web
