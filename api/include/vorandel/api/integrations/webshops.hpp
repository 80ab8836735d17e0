#pragma once
// The webshops (WooCommerce and Shopify): one order record that both shops read their
// order JSON into, the booking settings of a webshop integration, the draft of a paid
// order, and the pieces of each shop's client that can be checked on their own (API
// base addresses, credentials, order reading, Shopify's next-page token).

#include <chrono>
#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/currency/conversion.hpp"
#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/api/integrations/errors.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::integrations {

// The VAT of one rate within an order or a refund; the rate in percent as plain text
// ("21", "9").
struct WebshopTax {
    std::string rate_percent;
    Decimal amount;
};

// A refund of an order, as the shop reports it: what went back, and the VAT within it per
// rate. `held` names an issue when the shop's figures cannot be booked as they are.
struct WebshopRefund {
    std::string id;
    std::string created_at;
    Decimal amount;
    std::vector<WebshopTax> taxes;
    std::optional<std::string> held;
};

// One order as a shop's sync hands it on.
struct WebshopOrder {
    std::string external_id;
    std::string number;
    std::string created_at;  // as the shop sent it, possibly empty
    std::string status;      // as the shop sent it, possibly empty
    std::optional<std::string> customer_name;
    Decimal total;      // VAT included
    Decimal total_tax;  // the VAT within the total
    std::string currency;  // as the shop sent it; empty when it sent none
    // The VAT per rate, when the shop reports it so; empty otherwise.
    std::vector<WebshopTax> taxes;
    std::vector<WebshopRefund> refunds;
    // When the shop last changed the order, as sent (a time with its zone, or the
    // shop's GMT time without one); moves the sync's cursor. Empty when unknown.
    std::string modified_at;
};

// The accounts of a webshop integration's drafts, read from its config object.
struct WebshopBookingConfig {
    std::optional<std::string> bank_webshop_account_id;
    std::optional<std::string> default_revenue_account_id;
    std::optional<std::string> vat_account_id;
    AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};

// All accounts absent (and mode never) when the object cannot be read as a whole: an
// account that is not text or null, or a mode other than "never"/"green_only"/"always".
WebshopBookingConfig read_webshop_booking_config(const nlohmann::ordered_json& config);

// "paid", "processing", "completed", "fulfilled" in any ASCII case, nothing trimmed.
bool is_paid_order_status(std::string_view status);

// What the books say around an order's draft: the base currency with the rate of the
// order's day (none when no rate is stored), and the VAT account of each rate.
struct WebshopBookingContext {
    std::string base_currency;  // empty: the order's amounts are taken as they are
    std::optional<currency::ConversionRate> rate;
    std::uint32_t base_decimals = 2;  // the decimals converted amounts are kept in
    std::map<std::string, std::string> vat_account_by_rate;
};
// The draft of one order; missing accounts become one issue key and no lines. An order in
// another currency is converted at the context's rate, or held for review without one;
// VAT reported per rate is booked per rate, and a rate without an account holds it.
SuggestedBooking build_webshop_order_draft(const WebshopOrder& order, const WebshopBookingConfig& config,
                                           const WebshopBookingContext& context = {});
// The draft of one refund of the order: revenue and VAT per rate taken back, the shop's
// balance credited, on the refund's own day.
SuggestedBooking build_webshop_refund_draft(const WebshopOrder& order, const WebshopRefund& refund,
                                            const WebshopBookingConfig& config, const WebshopBookingContext& context);

// 20 seconds per request.
IntegrationResult<ProviderHttpClient> build_webshop_http_client();

// The API base of a shop. `checked_shop_address` is true when it was built from the
// shop's own address (https, a public host); false for the test override. `shop` names
// the shop whose order numbers these are: its host in lower case with any path, or the
// test override as given.
struct WebshopApiBase {
    std::string url;
    bool checked_shop_address = true;
    std::string shop = {};
};

// ---- WooCommerce ----

struct WooCommerceCredentials {
    std::string consumer_key;
    std::string consumer_secret;
};
IntegrationResult<WooCommerceCredentials> read_woocommerce_credentials(const nlohmann::ordered_json& credentials);
// `mock_base_url` (test installations only) or https shop address + "/wp-json/wc/v3".
IntegrationResult<WebshopApiBase> woocommerce_base_url(const nlohmann::ordered_json& config);
// The shop's own tax rates by rate id, in percent as plain text ("21", "7.5"), as its
// GET /taxes/{id} answers them; a rate the shop could not tell is absent.
using WooCommerceTaxRates = std::map<std::string, std::string>;
// None when the order has no usable id. A tax line's rate is its `rate_percent` (newer
// shops), else the shop's rate of its `rate_id`, else unknown: an empty rate, which no VAT
// account takes, so the order's draft is held.
std::optional<WebshopOrder> woocommerce_order_from_json(const nlohmann::ordered_json& order,
                                                        const WooCommerceTaxRates& shop_rates = {});

// ---- Shopify ----

IntegrationResult<std::string> read_shopify_access_token(const nlohmann::ordered_json& credentials);
// `mock_base_url` (test installations only) or "https://" + shop host + "/admin/api/2024-07".
IntegrationResult<WebshopApiBase> shopify_base_url(const nlohmann::ordered_json& config);
std::optional<WebshopOrder> shopify_order_from_json(const nlohmann::ordered_json& order);
// The page_info of the first rel="next" address of a Link header value, undecoded.
std::optional<std::string> shopify_next_page_token(const std::optional<std::string>& link);

// ---- shared by both syncs ----

// An ISO 8601 time ("2024-07-15T10:00:00", fraction, "Z" or "+02:00" allowed; no zone
// counts as UTC) or an HTTP date ("Mon, 15 Jul 2024 10:00:00 GMT").
std::optional<std::chrono::sys_seconds> parse_shop_time(std::string_view text);

}  // namespace vorandel::api::integrations
