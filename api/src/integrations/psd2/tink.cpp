// The Tink bank feed: stages the transactions of the consented account as bank lines.

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"

namespace vorandel::api::integrations {
namespace {

// Plugs the Tink aggregator into the integration framework: it names the credentials to fill in,
// checks them and feeds booked transactions into the bank lines. Both test and sync build their
// client from the context on each call, so the object holds no state of its own. sync supplies
// only what is particular to Tink: the page URL, the bearer header and the page parser. The
// consent lookup, the paging loop and the staging sit in stage_consented_transactions, which calls
// back for each page.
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
        // The callback borrows client by reference, so it may run only while this call of sync is
        // active.
        return psd2_detail::stage_consented_transactions(
            ctx, "tink",
            [&](const psd2_detail::ConsentToken& consent, std::size_t page,
                const std::optional<std::string>& next) -> IntegrationResult<psd2_detail::TransactionsPage> {
                std::string url = client->api_base + "/data/v2/transactions?accountIdIn=" +
                                  percent_encode_component(consent.bank_id) + "&pageSize=100";
                // Later pages repeat the account and the page size and add the token to them;
                // unencoded, an & or + inside the token would change the query.
                if (next) url += "&pageToken=" + percent_encode_component(*next);
                return psd2_detail::read_transactions_page(
                    "Tink /transactions", page, url, {"Authorization: Bearer " + consent.token},
                    [](const OrderedJson& body) -> IntegrationResult<psd2_detail::TransactionsPage> {
                        auto read = parse_tink_transactions_page(body);
                        if (!read) return std::unexpected(read.error());
                        // A missing or empty nextPageToken arrives here as none, which ends the
                        // paging.
                        return psd2_detail::TransactionsPage{std::move(read->transactions),
                                                             std::move(read->next_page_token)};
                    });
            });
    }
};

}  // namespace

ProviderPtr psd2_detail::make_tink_provider() { return std::make_shared<const TinkProvider>(); }

}  // namespace vorandel::api::integrations
