// The Tink bank feed: stages the transactions of the consented account as bank lines.

#include <set>

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"

namespace vorandel::api::integrations {
namespace {

class TinkProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "tink"; }
    [[nodiscard]] std::string_view api_version() const override { return "v1+data/v2"; }
    [[nodiscard]] std::string_view docs_url() const override { return "https://docs.tink.com/api"; }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {new_text_field_spec("client_id", "integrations.field.client_id"),
                new_password_field_spec("client_secret", "integrations.field.client_secret")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override { return {}; }
    [[nodiscard]] bool supports_sandbox() const override { return true; }

    // Proves only that both credentials are present: the token endpoint is met first
    // when the account holder completes a consent.
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto client = tink_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        return {};
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto client = tink_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        auto lookup = psd2_detail::open_active_consent(ctx);
        if (!lookup) return std::unexpected(lookup.error());
        SyncOutcome outcome;
        if (!lookup->consent) {
            outcome.note = lookup->note;
            return outcome;
        }
        const auto& consent = *lookup->consent;

        std::optional<std::string> page_token;
        std::set<std::string> seen_tokens;
        while (true) {
            std::string url = client->api_base + "/data/v2/transactions?accountIdIn=" +
                              percent_encode_component(consent.bank_id) + "&pageSize=100";
            if (page_token) url += "&pageToken=" + percent_encode_component(*page_token);
            auto http = tink_http_client();
            if (!http) return std::unexpected(http.error());
            auto answer = http->get(url, {"Authorization: Bearer " + consent.token});
            if (!answer) return std::unexpected(answer.error());
            if (answer->status < 200 || answer->status > 299) {
                return std::unexpected(provider_status_error("Tink /transactions", *answer));
            }
            auto body = psd2_detail::parse_json_body(answer->body);
            if (!body) return std::unexpected(body.error());
            auto page = parse_tink_transactions_page(*body);
            for (const auto& transaction : page.transactions) {
                auto staged = stage_psd2_bank_transaction(*ctx.pool, ctx.company_id, "tink", consent.bank_id,
                                                          transaction);
                if (!staged) return std::unexpected(staged.error());
                outcome.count(*staged);
            }
            // A token met before would read the same pages again without end.
            if (!page.next_page_token || !seen_tokens.insert(*page.next_page_token).second) break;
            page_token = std::move(page.next_page_token);
        }
        return outcome;
    }
};

}  // namespace

ProviderPtr psd2_detail::make_tink_provider() { return std::make_shared<const TinkProvider>(); }

}  // namespace vorandel::api::integrations
