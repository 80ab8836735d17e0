// The Yapily bank feed: stages the transactions of the consented account as bank lines.

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"

namespace vorandel::api::integrations {
namespace {

// Plugs the Yapily aggregator into the integration framework, with a credential check that really
// calls the API and a sync that pages through the consented account. Both build the client from
// the context first and stop with its error when a credential is missing. During sync,
// stage_consented_transactions finds the consent and drives the paging, while the callback here
// turns each continuation into a request and each answer into a page.
class YapilyProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "yapily"; }
    [[nodiscard]] std::string_view api_version() const override { return "v2"; }
    [[nodiscard]] std::string_view docs_url() const override { return "https://docs.yapily.com/api/reference"; }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {new_text_field_spec("application_id", "integrations.field.application_id"),
                new_password_field_spec("application_secret", "integrations.field.application_secret")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override { return {}; }
    [[nodiscard]] bool supports_sandbox() const override { return true; }

    // Needs no consent: /me is asked with the application's own credentials alone, so a setup can
    // be checked before an account holder has agreed to anything.
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto client = yapily_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        auto http = build_provider_http_client();
        if (!http) return std::unexpected(http.error());
        auto answer = http->get(client->base_url + "/me", {"Authorization: " + basic_auth_header_value(*client)});
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        // Only 401 blames the credentials; another status outside 200 to 299, such as 403 or 500,
        // becomes a general provider error.
        if (answer->status == 401) {
            return std::unexpected(
                IntegrationError::invalid_credentials("Yapily wees de application credentials af (401)"));
        }
        return std::unexpected(provider_status_error("Yapily /me", *answer));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto client = yapily_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        return psd2_detail::stage_consented_transactions(
            ctx, "yapily",
            [&](const psd2_detail::ConsentToken& consent, std::size_t page,
                const std::optional<std::string>& next) -> IntegrationResult<psd2_detail::TransactionsPage> {
                // Here next is a whole query, already percent-encoded, so it replaces the default
                // instead of being appended. A next of "limit=100&cursor=c%202" is used as it
                // stands; encoding it again would turn %20 into %2520 and name another cursor.
                const std::string url = client->base_url + "/accounts/" + percent_encode_component(consent.bank_id) +
                                        "/transactions?" + next.value_or("limit=100");
                // Two headers go along: Basic authentication identifies the application, and the
                // consent token opens the account holder's data.
                return psd2_detail::read_transactions_page(
                    "Yapily /transactions", page, url,
                    {"Authorization: " + basic_auth_header_value(*client), "consent: " + consent.token},
                    [](const OrderedJson& body) -> IntegrationResult<psd2_detail::TransactionsPage> {
                        auto read = parse_yapily_transactions_page(body);
                        if (!read) return std::unexpected(read.error());
                        return psd2_detail::TransactionsPage{std::move(read->transactions),
                                                             std::move(read->next_query)};
                    });
            });
    }
};

}  // namespace

ProviderPtr psd2_detail::make_yapily_provider() { return std::make_shared<const YapilyProvider>(); }

}  // namespace vorandel::api::integrations
