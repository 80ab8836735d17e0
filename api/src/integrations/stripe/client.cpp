// The Stripe REST client: the key check, one authenticated GET and the list pages.

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/stripe.hpp"

namespace vorandel::api::integrations {
namespace {

// Builds the requests to Stripe and turns its answers into typed records. A client is made from a
// provider context after its key has been checked against the sandbox setting; the sync then asks
// for list URLs, fetches them as JSON and has the pages parsed, feeding each page's next cursor
// into the following URL. Amounts in minor units become decimals here too. The connection test
// takes its own path with a single request, so that it can tell a refused key from other failures.
constexpr const char* kDefaultBase = "https://api.stripe.com/v1";

std::string bearer(const StripeClient& client) { return "Authorization: Bearer " + client.secret_key; }

// Shared by the list kinds: read turns one item into a record with an id, and items it cannot read
// are skipped without failing the page. Stripe continues a list after a given id, so the id of the
// last record read becomes the cursor.
template <class T, class Reader>
IntegrationResult<StripeListPage<T>> parse_page(const OrderedJson& page, Reader read, std::string_view name) {
    auto data = page_list(page, "/data", name);
    if (!data) return std::unexpected(data.error());
    StripeListPage<T> out;
    for (const auto& item : **data) {
        if (auto record = read(item)) out.items.push_back(std::move(*record));
    }
    auto more = page.find("has_more");
    const bool has_more = more != page.end() && more->is_boolean() && more->get<bool>();
    // No cursor means the list ends here for the caller. That happens when has_more is false,
    // missing or not a boolean, and also when no item could be read, as there is then no id to
    // continue from.
    if (has_more && !out.items.empty()) out.next_cursor = out.items.back().id;
    return out;
}

}  // namespace

// Restricted keys (rk_) are accepted beside secret keys (sk_). Once the prefix check has passed,
// exactly one of test and live is true, so a key for the wrong mode is told apart from a malformed
// one and given as a config error.
IntegrationResult<void> validate_stripe_secret_key(std::string_view key, bool sandbox) {
    const bool test = key.starts_with("sk_test_") || key.starts_with("rk_test_");
    const bool live = key.starts_with("sk_live_") || key.starts_with("rk_live_");
    if (!test && !live) {
        return std::unexpected(
            IntegrationError::invalid_credentials("Stripe secret-key must start with 'sk_test_' or 'sk_live_'"));
    }
    if (sandbox && !test) {
        return std::unexpected(
            IntegrationError::config("sandbox-integratie verwacht sk_test_-key, kreeg sk_live_-key"));
    }
    if (!sandbox && !live) {
        return std::unexpected(IntegrationError::config("live-integratie verwacht sk_live_-key, kreeg sk_test_-key"));
    }
    return {};
}

// The key is checked before a client exists, so one obtained here holds a key that fits the
// context's sandbox setting.
IntegrationResult<StripeClient> stripe_client_from_context(const ProviderContext& ctx) {
    auto key = json_string_field(ctx.credentials_or_empty(), "secret_key");
    if (!key || key->empty()) return std::unexpected(IntegrationError::invalid_credentials("secret_key missing"));
    if (auto checked = validate_stripe_secret_key(*key, ctx.sandbox); !checked) return std::unexpected(checked.error());
    StripeClient client;
    client.secret_key = std::move(*key);
    client.base_url = json_string_field(ctx.config_or_empty(), "mock_base_url").value_or(kDefaultBase);
    return client;
}

IntegrationResult<OrderedJson> stripe_get_json(const StripeClient& client, const std::string& url,
                                               std::string_view path_label) {
    return get_provider_json(url, {bearer(client)}, "Stripe " + std::string(path_label));
}

// The URL already has its query when it is returned, so callers add further parameters with an
// ampersand, as the sync does for the balance transaction. The cursor is percent-encoded because
// it goes into that query.
std::string stripe_list_url(const StripeClient& client, std::string_view list_path,
                            const std::optional<std::string>& cursor) {
    std::string url = client.base_url + std::string(list_path) + "?limit=100";
    if (cursor) url += "&starting_after=" + percent_encode_component(*cursor);
    return url;
}

// Takes the common fields from the general reader and adds the descriptor, which is empty when
// Stripe gives none.
std::optional<ListedPayout> listed_payout_from_json(const OrderedJson& item) {
    auto listed = listed_object_from_json(item);
    if (!listed) return std::nullopt;
    ListedPayout out;
    out.id = std::move(listed->id);
    out.status = std::move(listed->status);
    out.raw_json = std::move(listed->raw_json);
    out.statement_descriptor = json_string_field(item, "statement_descriptor").value_or("");
    return out;
}

// The reader asks for nothing specific to charges; the sync also uses it for refunds and disputes.
IntegrationResult<StripeListPage<ListedObject>> parse_charge_page(const OrderedJson& page, std::string_view name) {
    return parse_page<ListedObject>(page, listed_object_from_json, name);
}

IntegrationResult<StripeListPage<ListedPayout>> parse_payout_page(const OrderedJson& page, std::string_view name) {
    return parse_page<ListedPayout>(page, listed_payout_from_json, name);
}

// Stripe counts in the smallest unit. For the currencies listed the amount is already whole, so
// 500 JPY stays 500; otherwise two decimals are assumed, so 1250 EUR becomes 12.50. The code is
// compared in upper case, because Stripe sends it in lower case.
Decimal minor_units_to_decimal(std::int64_t amount, std::string_view currency) {
    static constexpr std::array<std::string_view, 16> kZeroDecimal = {
        "BIF", "CLP", "DJF", "GNF", "JPY", "KMF", "KRW", "MGA", "PYG", "RWF", "UGX", "VND", "VUV", "XAF", "XOF", "XPF"};
    std::string code(currency);
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(kZeroDecimal.begin(), kZeroDecimal.end(), code) != kZeroDecimal.end())
        return Decimal::from_int(amount);
    const bool negative = amount < 0;
    // The magnitude without overflowing on the smallest 64-bit value.
    const UInt128 magnitude = negative ? static_cast<UInt128>(-(amount + 1)) + 1 : static_cast<UInt128>(amount);
    auto value = Decimal::from_parts(magnitude, 2, negative);
    return value ? *value : Decimal{};
}

// Asks for the balance, a read that changes nothing at Stripe. It uses the HTTP client directly to
// see the status itself: 2xx passes, 401 means the key was refused, and other statuses become a
// general provider error.
IntegrationResult<void> stripe_test(const ProviderContext& ctx) {
    auto client = stripe_client_from_context(ctx);
    if (!client) return std::unexpected(client.error());
    auto http = build_provider_http_client();
    if (!http) return std::unexpected(http.error());
    auto answer = http->get(client->base_url + "/balance", {bearer(*client)});
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 200 && answer->status <= 299) return {};
    if (answer->status == 401) {
        return std::unexpected(IntegrationError::invalid_credentials("Stripe wees de secret-key af (401)"));
    }
    return std::unexpected(provider_status_error("Stripe /balance", *answer));
}

}  // namespace vorandel::api::integrations
