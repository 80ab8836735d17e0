// The public callback through which the aggregator returns the account holder's browser
// after the consent screen at the bank.

#include <spdlog/spdlog.h>

#include "psd2_internal.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr std::string_view kConsentActive = "integrations.psd2.consent_active";

// Marks the consent failed and answers the outcome key. A failure to mark it is only
// logged: the browser is sent back with the same key.
std::string fail_with(storage::Pool& pool, const PendingPsd2Consent& consent, const std::string& reason,
                      std::string_view key) {
    if (auto failed = fail_psd2_consent(pool, consent.id, reason); !failed) {
        spdlog::warn("PSD2 callback: marking consent {} failed did not succeed: {}", consent.id,
                     psd2_detail::escape_for_log(failed.error().display()));
    }
    return std::string(key);
}

}  // namespace

IntegrationResult<void> complete_tink_consent(const AppState& state, const PendingPsd2Consent& consent,
                                              const std::string& code, const std::string& redirect_uri,
                                              const Integration& integration, const OrderedJson& credentials) {
    auto client = tink_client_from_credentials(provider_context(state, integration, credentials));
    if (!client) return std::unexpected(client.error());
    auto token = exchange_tink_authorization_code(*client, code, redirect_uri);
    if (!token) return std::unexpected(token.error());
    return activate_psd2_consent(*state.pool, state.integrations->store.master_key, consent.id, *token);
}

IntegrationResult<void> complete_yapily_consent(const AppState& state, const PendingPsd2Consent& consent,
                                                const std::string& code) {
    return activate_psd2_consent(*state.pool, state.integrations->store.master_key, consent.id, code);
}

std::string psd2_callback(const AppState& state, const Psd2CallbackQuery& query) {
    storage::Pool& pool = *state.pool;
    // Only a state of the form the start request makes can name a consent. The consent is
    // claimed before anything is done with it: a second return with the same state (a
    // double click, a replay) finds nothing and never reaches the aggregator.
    std::optional<PendingPsd2Consent> found;
    if (is_consent_state(query.state)) {
        auto lookup = claim_pending_psd2_consent(pool, query.state);
        if (!lookup) {
            spdlog::error("PSD2 callback: state-lookup failed: {}",
                          psd2_detail::escape_for_log(lookup.error().display()));
            return "error.psd2.callback_failed";
        }
        found = std::move(*lookup);
    }
    if (!found) {
        spdlog::warn("PSD2 callback: unknown state {}", psd2_detail::escape_for_log(query.state));
        return "error.psd2.unknown_state";
    }
    const PendingPsd2Consent& consent = *found;

    if (query.error) return fail_with(pool, consent, *query.error, "error.psd2.consent_failed");
    // A code goes into a request body or header later: one with control characters is
    // as good as none.
    if (!query.code || query.code->empty() || psd2_detail::has_control_characters(*query.code)) {
        return fail_with(pool, consent, "no_code_in_callback", "error.psd2.no_code");
    }

    auto integration = get_integration(pool, consent.integration_id, consent.company_id);
    if (!integration || !*integration) {
        return fail_with(pool, consent, "integration_not_found", "error.psd2.integration_missing");
    }
    auto credentials = load_integration_credentials(state.integrations->store, consent.integration_id);
    if (!credentials) return fail_with(pool, consent, "credentials_decrypt_failed", "error.psd2.credentials_failed");
    const std::string redirect_uri = json_string_field((*integration)->config, "redirect_uri").value_or("");

    if (consent.provider == "tink") {
        auto done = complete_tink_consent(state, consent, *query.code, redirect_uri, **integration, *credentials);
        if (!done) {
            spdlog::warn("PSD2 Tink complete_consent failed: {}", psd2_detail::escape_for_log(done.error().display()));
            return fail_with(pool, consent, "token_exchange_failed", "error.psd2.token_exchange_failed");
        }
    } else if (consent.provider == "yapily") {
        auto done = complete_yapily_consent(state, consent, *query.code);
        if (!done) {
            spdlog::warn("PSD2 Yapily complete_consent failed: {}",
                         psd2_detail::escape_for_log(done.error().display()));
            return fail_with(pool, consent, "token_save_failed", "error.psd2.token_exchange_failed");
        }
    } else {
        spdlog::warn("PSD2 callback voor onbekende provider {}", psd2_detail::escape_for_log(consent.provider));
        return fail_with(pool, consent, "unknown_psd2_provider", "error.psd2.unknown_provider");
    }
    return std::string(kConsentActive);
}

Response psd2_callback_redirect(std::string_view outcome_key) {
    Response reply = Response::empty(303);
    reply.set_header("Location", "/integraties.html?psd2=" + percent_encode_component(outcome_key));
    // The answer belongs to one browser's one visit.
    reply.set_header("Cache-Control", "no-store");
    return reply;
}

}  // namespace vorandel::api::integrations
