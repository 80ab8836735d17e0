#pragma once
// The Stripe provider: the secret-key check, the REST client for the list endpoints and
// the sync of charges and payouts. Charges and payouts are booked with the payment
// providers' shared drafts (mollie.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/integrations/mollie.hpp"

namespace vorandel::api::integrations {

IntegrationResult<void> validate_stripe_secret_key(std::string_view key, bool sandbox);

struct StripeClient {
    std::string base_url;
    std::string secret_key;
};
IntegrationResult<StripeClient> stripe_client_from_context(const ProviderContext& ctx);
IntegrationResult<OrderedJson> stripe_get_json(const StripeClient& client, const std::string& url,
                                               std::string_view path_label);
// base_url + list_path + "?limit=100" [+ "&starting_after=" + cursor].
std::string stripe_list_url(const StripeClient& client, std::string_view list_path,
                            const std::optional<std::string>& cursor);

struct ListedPayout {
    std::string id;
    std::string status;
    std::string statement_descriptor;
    std::string raw_json;
};

template <class T>
struct StripeListPage {
    std::vector<T> items;
    // The last record's id when the page said more follow.
    std::optional<std::string> next_cursor;
};
// A page of a list (charges, refunds and disputes read as charges are). A body without
// the list at "data" (Stripe's error object answered with 200, another shape) is
// Stripe's failure, named by `name` ("Stripe /charges page 2").
IntegrationResult<StripeListPage<ListedObject>> parse_charge_page(const OrderedJson& page, std::string_view name);
IntegrationResult<StripeListPage<ListedPayout>> parse_payout_page(const OrderedJson& page, std::string_view name);
std::optional<ListedPayout> listed_payout_from_json(const OrderedJson& item);

// Minor units as an exact decimal: the integer itself for the zero-decimal currencies,
// else two decimals (1050 eur -> 10.50, 500 jpy -> 500).
Decimal minor_units_to_decimal(std::int64_t amount, std::string_view currency);

IntegrationResult<void> stripe_test(const ProviderContext& ctx);
IntegrationResult<SyncOutcome> stripe_sync(const ProviderContext& ctx);

ProviderPtr make_stripe_provider();

}  // namespace vorandel::api::integrations
