// The start of a bank-feed consent: a pending consent row and the aggregator's
// authorisation address.

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/rand.h>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {
namespace {

// Default addresses of the two aggregators. A mock_base_url in the integration's config replaces
// them, but only where overrides are allowed.
constexpr const char* kTinkLinkBase = "https://link.tink.com/1.0";
constexpr const char* kTinkApiBase = "https://api.tink.com";
constexpr const char* kYapilyApiBase = "https://api.yapily.com";

// The permission is tested before the config is read, so where overrides are not allowed a stored
// mock_base_url has no effect.
std::optional<std::string> base_url_override(const OrderedJson* config) {
    if (config == nullptr || !provider_url_override_allowed()) return std::nullopt;
    return json_string_field(*config, "mock_base_url");
}

// Absent credentials, an absent value and an empty string all give nullopt, so the callers have a
// single "missing" case.
std::optional<std::string> non_empty_credential(const ProviderContext& ctx, std::string_view key) {
    if (ctx.credentials == nullptr) return std::nullopt;
    auto v = json_string_field(*ctx.credentials, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The text is twice as long as the byte count: 32 bytes give 64 characters.
IntegrationResult<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // RAND_bytes reports success only with 1. On any other answer the buffer may not be random, so
    // it is not used.
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
        return std::unexpected(IntegrationError::crypto("random source failed"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : buf) {
        // The high four bits go first, so the byte 0xA7 becomes "a7".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace

// Writes the pending row in a transaction of its own and returns the row's id with its state
// value. The row exists before the user is sent to an aggregator.
IntegrationResult<Psd2Consent> create_psd2_consent(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& integration_id, const std::string& provider,
                                                   const std::string& bank_id) {
    // Drawn before the transaction, so a failing random source leaves no row behind.
    auto state = random_hex(32);
    if (!state) return std::unexpected(state.error());
    Psd2Consent consent{"psd2_" + auth_admin::random_simple_uuid(), std::move(*state)};
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto inserted = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Parameter 7 is used twice, which makes created_at and updated_at equal on a new row.
        SQLite::Statement q(db,
                            "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
                            "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7)");
        q.bind(1, consent.id);
        q.bind(2, company_id);
        q.bind(3, integration_id);
        q.bind(4, provider);
        q.bind(5, bank_id);
        q.bind(6, consent.state);
        q.bind(7, now);
        q.exec();
        return {};
    });
    if (!inserted) return std::unexpected(integration_error_from_storage(inserted.error()));
    return consent;
}

// The fields are checked in turn, so the error names the first one missing.
IntegrationResult<TinkClient> tink_client_from_credentials(const ProviderContext& ctx) {
    auto id = non_empty_credential(ctx, "client_id");
    if (!id) return std::unexpected(IntegrationError::invalid_credentials("client_id missing"));
    auto secret = non_empty_credential(ctx, "client_secret");
    if (!secret) return std::unexpected(IntegrationError::invalid_credentials("client_secret missing"));
    TinkClient client{*id, *secret, kTinkLinkBase, kTinkApiBase};
    // One override address replaces both bases, so a mock server has to answer for the link pages
    // and the API alike.
    if (auto base = base_url_override(ctx.config)) {
        client.link_base_url = *base;
        client.api_base_url = *base;
    }
    return client;
}

// Only builds text, without a request. Each variable value is percent-encoded, so an "&" or "="
// inside the redirect address cannot start a parameter of its own. The base address and the fixed
// scope go in as they are.
std::string build_tink_authorize_url(const TinkClient& client, std::string_view state, std::string_view redirect_uri,
                                     std::string_view market) {
    return client.link_base_url + "/authorize/?client_id=" + percent_encode_component(client.client_id) +
           "&redirect_uri=" + percent_encode_component(redirect_uri) + "&market=" + percent_encode_component(market) +
           "&state=" + percent_encode_component(state) + "&scope=accounts:read,transactions:read";
}

IntegrationResult<YapilyClient> yapily_client_from_credentials(const ProviderContext& ctx) {
    auto id = non_empty_credential(ctx, "application_id");
    if (!id) return std::unexpected(IntegrationError::invalid_credentials("application_id missing"));
    auto secret = non_empty_credential(ctx, "application_secret");
    if (!secret) return std::unexpected(IntegrationError::invalid_credentials("application_secret missing"));
    YapilyClient client{kYapilyApiBase, *id, *secret};
    if (auto base = base_url_override(ctx.config)) client.base_url = *base;
    return client;
}

// Everything that can be checked locally comes first: the integration, its provider, the
// credentials and the redirect address. Only then is the pending row written. Tink needs no
// request here, as its address is built from the client and the state. Yapily has to be asked for
// an address, and its consent id is stored before that address is returned. The pending row is
// committed early, so an error after that point returns with the row still in place.
IntegrationResult<StartedConsent> start_psd2_consent(const AppState& state, const std::string& company_id,
                                                     const std::string& integration_id, const std::string& bank_id,
                                                     const std::optional<std::string>& market) {
    auto loaded = get_integration(*state.pool, integration_id, company_id);
    // Two layers: the first test is for a read that failed, the second for a read that found no
    // integration.
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(IntegrationError::not_found(integration_id));
    const Integration& integration = **loaded;
    if (integration.provider != "tink" && integration.provider != "yapily") {
        return std::unexpected(IntegrationError::config("provider " + integration.provider + " is geen PSD2-aggregator"));
    }
    auto credentials = load_integration_credentials(state.integrations->store, integration.id);
    if (!credentials) return std::unexpected(credentials.error());
    const auto redirect_uri = json_string_field(integration.config, "redirect_uri");
    if (!redirect_uri) return std::unexpected(IntegrationError::config("redirect_uri ontbreekt in config"));

    // The context only points at the config and the credentials, which are locals of this
    // function. It must not be kept beyond this call.
    ProviderContext ctx;
    ctx.pool = state.pool;
    ctx.integration_id = integration.id;
    ctx.company_id = integration.company_id;
    ctx.config = &integration.config;
    ctx.credentials = &*credentials;
    ctx.sandbox = integration.sandbox;

    auto consent = create_psd2_consent(*state.pool, integration.company_id, integration.id, integration.provider, bank_id);
    if (!consent) return std::unexpected(consent.error());

    // The market falls back to "NL" when the caller names none. The other provider's request does
    // not use it.
    if (integration.provider == "tink") {
        auto client = tink_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        return StartedConsent{consent->id,
                              build_tink_authorize_url(*client, consent->state, *redirect_uri, market.value_or("NL"))};
    }

    auto client = yapily_client_from_credentials(ctx);
    if (!client) return std::unexpected(client.error());
    OrderedJson request = OrderedJson::object();
    // A fresh user id for each consent, so consents are not tied together by it at the aggregator.
    request["applicationUserId"] = "vorandel-" + auth_admin::random_simple_uuid();
    request["institutionId"] = bank_id;
    request["callback"] = *redirect_uri;
    auto http = build_provider_http_client();
    if (!http) return std::unexpected(http.error());
    auto answer = http->post_json(client->base_url + "/account-auth-requests",
                                  {"Authorization: " + basic_auth_header_value(client->application_id,
                                                                               client->application_secret),
                                   "Content-Type: application/json"},
                                  request.dump());
    if (!answer) return std::unexpected(answer.error());
    // Any 2xx status counts as success. Otherwise the message carries the status text and the body
    // cut to a limit of 200, so a long error page does not fill it.
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(IntegrationError::provider("Yapily /account-auth-requests returned " +
                                                          http_status_text(answer->status) + ": " +
                                                          truncate_with_ellipsis(answer->body, 200)));
    }
    // The last argument turns exceptions off; text that is not JSON gives a discarded value, which
    // the next test catches.
    const auto body = OrderedJson::parse(answer->body, nullptr, false);
    if (body.is_discarded()) return std::unexpected(IntegrationError::provider("parse JSON: not valid JSON"));
    // "/data/id" and "/data/authorisationUrl" must be strings.
    auto data_field = [&](const char* key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto data = body.find("data");
        if (data == body.end()) return std::nullopt;
        return json_string_field(*data, key);
    };
    // Both values are required before anything is stored, so an incomplete answer leaves the row
    // without an external id.
    const auto data_id = data_field("id");
    if (!data_id) return std::unexpected(IntegrationError::provider("no data.id in response"));
    const auto url = data_field("authorisationUrl");
    if (!url) return std::unexpected(IntegrationError::provider("no authorisationUrl"));

    // The aggregator's consent id is a bearer of access: it is kept encrypted.
    auto sealed = encrypt_secret_text(state.integrations->store.master_key, *data_id);
    // Leaving here on failure means the id is never written in plain form instead.
    if (!sealed) return std::unexpected(IntegrationError::crypto(sealed.error()));
    // A second transaction, separate from the one that made the row, because the request sits
    // between them. No database write is held open while the aggregator is answering.
    auto stored = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "UPDATE psd2_consents SET external_consent_id = ?1 WHERE id = ?2");
        q.bind(1, *sealed);
        q.bind(2, consent->id);
        q.exec();
        return {};
    });
    if (!stored) return std::unexpected(integration_error_from_storage(stored.error()));
    return StartedConsent{consent->id, *url};
}

}  // namespace vorandel::api::integrations
