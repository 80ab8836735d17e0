// The Yapily bank feed: stages the transactions of the consented account as bank lines.

#include <set>

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"

namespace vorandel::api::integrations {
namespace {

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

    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto client = yapily_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        auto http = build_provider_http_client();
        if (!http) return std::unexpected(http.error());
        auto answer = http->get(client->base_url + "/me", {"Authorization: " + basic_auth_header_value(*client)});
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        if (answer->status == 401) {
            return std::unexpected(
                IntegrationError::invalid_credentials("Yapily wees de application credentials af (401)"));
        }
        return std::unexpected(provider_status_error("Yapily /me", *answer));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto client = yapily_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        auto lookup = psd2_detail::open_active_consent(ctx);
        if (!lookup) return std::unexpected(lookup.error());
        SyncOutcome outcome;
        if (!lookup->consent) {
            outcome.note = lookup->note;
            return outcome;
        }
        const auto& consent = *lookup->consent;

        std::optional<std::string> cursor;
        std::set<std::string> seen_cursors;
        while (true) {
            std::string url = client->base_url + "/accounts/" + percent_encode_component(consent.bank_id) +
                              "/transactions?limit=100";
            if (cursor) url += "&cursor=" + percent_encode_component(*cursor);
            auto http = build_provider_http_client();
            if (!http) return std::unexpected(http.error());
            auto answer =
                http->get(url, {"Authorization: " + basic_auth_header_value(*client), "consent: " + consent.token});
            if (!answer) return std::unexpected(answer.error());
            if (answer->status < 200 || answer->status > 299) {
                return std::unexpected(provider_status_error("Yapily /transactions", *answer));
            }
            auto body = psd2_detail::parse_json_body(answer->body);
            if (!body) return std::unexpected(body.error());
            auto page = parse_yapily_transactions_page(*body);
            if (page.transactions.empty()) break;
            for (const auto& transaction : page.transactions) {
                auto staged = stage_psd2_bank_transaction(*ctx.pool, ctx.company_id, "yapily", consent.bank_id,
                                                          transaction);
                if (!staged) return std::unexpected(staged.error());
                outcome.count(*staged);
            }
            // A cursor met before would read the same pages again without end.
            if (!page.next_cursor || !seen_cursors.insert(*page.next_cursor).second) break;
            cursor = std::move(page.next_cursor);
        }
        return outcome;
    }
};

}  // namespace

ProviderPtr psd2_detail::make_yapily_provider() { return std::make_shared<const YapilyProvider>(); }

}  // namespace vorandel::api::integrations
