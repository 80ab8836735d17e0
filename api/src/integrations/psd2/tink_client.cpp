// The Tink client: its two base addresses, the authorisation link, the exchange of the
// callback's code for an access token and the reading of transaction objects.

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr const char* kTinkApiBase = "https://api.tink.com";
constexpr const char* kTinkLinkBase = "https://link.tink.com/1.0";
constexpr std::uint32_t kDefaultScale = 2;

std::optional<std::string> string_at(const OrderedJson& value, std::string_view pointer) {
    const OrderedJson* found = psd2_detail::member_at(value, pointer);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Optional "+" followed by decimal digits, within an unsigned 32-bit integer.
std::optional<std::uint32_t> unsigned_integer_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

IntegrationResult<TinkClient> tink_client_from_credentials(const ProviderContext& ctx) {
    auto id = psd2_detail::non_empty_credential(ctx, "client_id");
    if (!id) return std::unexpected(IntegrationError::invalid_credentials("client_id missing"));
    auto secret = psd2_detail::non_empty_credential(ctx, "client_secret");
    if (!secret) return std::unexpected(IntegrationError::invalid_credentials("client_secret missing"));
    TinkClient client{kTinkApiBase, kTinkLinkBase, *id, *secret};
    if (auto base = psd2_detail::base_url_override(ctx.config)) client = tink_client_with_base_url(client, *base);
    return client;
}

TinkClient tink_client_with_base_url(TinkClient client, const std::string& url) {
    client.api_base = url;
    client.link_base = url;
    return client;
}

std::string build_tink_authorize_url(const TinkClient& client, std::string_view state, std::string_view redirect_uri,
                                     std::string_view market) {
    return client.link_base + "/authorize/?client_id=" + percent_encode_component(client.client_id) +
           "&redirect_uri=" + percent_encode_component(redirect_uri) + "&market=" + percent_encode_component(market) +
           "&state=" + percent_encode_component(state) + "&scope=accounts:read,transactions:read";
}

IntegrationResult<ProviderHttpClient> tink_http_client() { return build_provider_http_client(); }

IntegrationResult<std::string> exchange_tink_authorization_code(const TinkClient& client, std::string_view code,
                                                                std::string_view redirect_uri) {
    auto http = tink_http_client();
    if (!http) return std::unexpected(http.error());
    const std::string form = "code=" + percent_encode_component(code) +
                             "&client_id=" + percent_encode_component(client.client_id) +
                             "&client_secret=" + percent_encode_component(client.client_secret) +
                             "&grant_type=authorization_code&redirect_uri=" + percent_encode_component(redirect_uri);
    auto answer = http->send({"POST", client.api_base + "/api/v1/oauth/token",
                              {"Content-Type: application/x-www-form-urlencoded"}, form});
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(provider_status_error("Tink token-exchange", *answer));
    }
    auto body = psd2_detail::parse_json_body(answer->body);
    if (!body) return std::unexpected(body.error());
    auto token = json_string_field(*body, "access_token");
    if (!token) return std::unexpected(IntegrationError::provider("no access_token in response"));
    // The token travels in a request header later: it may hold no line break.
    if (token->empty() || psd2_detail::has_control_characters(*token)) {
        return std::unexpected(IntegrationError::provider("unusable access_token in response"));
    }
    return *token;
}

std::optional<Psd2BankTransaction> map_tink_transaction(const OrderedJson& transaction) {
    if (!transaction.is_object()) return std::nullopt;
    auto id = json_string_field(transaction, "id");
    if (!id) return std::nullopt;

    const auto unscaled_text = string_at(transaction, "/amount/value/unscaledValue");
    if (!unscaled_text) return std::nullopt;
    const auto unscaled = whole_number(*unscaled_text);
    if (!unscaled) return std::nullopt;
    std::uint32_t scale = kDefaultScale;
    if (auto scale_text = string_at(transaction, "/amount/value/scale")) {
        scale = unsigned_integer_text(*scale_text).value_or(kDefaultScale);
    }
    // Beyond the decimal's 28 places the value cannot be kept: the transaction is left out.
    if (scale > Decimal::kMaxScale) return std::nullopt;
    const bool negative = *unscaled < 0;
    const UInt128 magnitude = negative ? static_cast<UInt128>(-(*unscaled + 1)) + 1 : static_cast<UInt128>(*unscaled);
    auto amount = Decimal::from_parts(magnitude, scale, negative);
    if (!amount || !psd2_detail::amount_within_limit(*amount)) return std::nullopt;

    Psd2BankTransaction out;
    out.external_id = std::move(*id);
    out.amount = *amount;
    out.currency = string_at(transaction, "/amount/currencyCode").value_or("EUR");
    if (auto display = string_at(transaction, "/descriptions/display")) {
        out.description = std::move(*display);
    } else {
        out.description = json_string_field(transaction, "description").value_or("");
    }
    if (auto booked = string_at(transaction, "/dates/booked")) {
        out.booking_date = std::move(*booked);
    } else {
        out.booking_date = json_string_field(transaction, "date").value_or("");
    }
    // The other party: the payee of money going out, the payer of money coming in, and
    // the other one when only that is named.
    auto payee = string_at(transaction, "/counterparties/payee/name");
    auto payer = string_at(transaction, "/counterparties/payer/name");
    out.counterparty_name = negative ? (payee ? payee : payer) : (payer ? payer : payee);
    return out;
}

TinkTransactionsPage parse_tink_transactions_page(const OrderedJson& page) {
    TinkTransactionsPage out;
    if (!page.is_object()) return out;
    if (auto list = page.find("transactions"); list != page.end() && list->is_array()) {
        for (const auto& item : *list) {
            if (auto mapped = map_tink_transaction(item)) out.transactions.push_back(std::move(*mapped));
        }
    }
    if (auto token = json_string_field(page, "nextPageToken"); token && !token->empty()) {
        out.next_page_token = std::move(*token);
    }
    return out;
}

}  // namespace vorandel::api::integrations
