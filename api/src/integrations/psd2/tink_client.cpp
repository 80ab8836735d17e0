// The Tink client: its two base addresses, the authorisation link, the exchange of the
// callback's code for an access token and the reading of transaction objects.

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr const char* kTinkApiBase = "https://api.tink.com";
constexpr const char* kTinkLinkBase = "https://link.tink.com/1.0";

// `amount.value`: the amount is unscaledValue × 10^(−scale), both written as integer texts,
// for any scale, negative ones too (unscaledValue 19 with scale -3 is 19000). A value that
// cannot be read, or kept exactly, is a fault, never a guess.
std::expected<Decimal, std::string> tink_amount(const OrderedJson& transaction) {
    const auto unscaled = psd2_detail::string_at(transaction, "/amount/value/unscaledValue");
    if (!unscaled) return std::unexpected("no amount.value.unscaledValue text");
    if (!whole_number(*unscaled)) {
        return std::unexpected("amount.value.unscaledValue \"" + psd2_detail::escape_for_log(*unscaled) +
                               "\" is no 64-bit integer");
    }
    const auto scale_text = psd2_detail::string_at(transaction, "/amount/value/scale");
    if (!scale_text) return std::unexpected("no amount.value.scale text");
    const auto scale = whole_number(*scale_text);
    // Beyond these bounds no amount the books can hold is written (the unscaled value has
    // at most 19 digits and the books hold less than 10^15).
    if (!scale || *scale < -40 || *scale > 60) {
        return std::unexpected("amount.value.scale \"" + psd2_detail::escape_for_log(*scale_text) +
                               "\" is no usable integer");
    }
    auto amount = Decimal::parse_plain_or_scientific_exact(*unscaled + "e" + std::to_string(-*scale));
    if (!amount) {
        return std::unexpected("amount " + *unscaled + " with scale " + *scale_text + " cannot be kept exactly");
    }
    return *amount;
}

// The bank's own text: `descriptions.original`, with `descriptions.detailed.unstructured`
// where that adds to it; the cleaned display name only when the bank wrote no text.
std::string tink_description(const OrderedJson& transaction) {
    using psd2_detail::string_at;
    const auto original = string_at(transaction, "/descriptions/original");
    const auto unstructured = string_at(transaction, "/descriptions/detailed/unstructured");
    const bool adds = unstructured && !trim_ascii_space(*unstructured).empty() &&
                      (!original || original->find(trim_ascii_space(*unstructured)) == std::string::npos);
    if (original && !trim_ascii_space(*original).empty()) {
        return adds ? *original + " " + *unstructured : *original;
    }
    if (adds) return *unstructured;
    if (auto display = string_at(transaction, "/descriptions/display")) return *display;
    return string_at(transaction, "/description").value_or("");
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

IntegrationResult<std::optional<Psd2BankTransaction>> map_tink_transaction(const OrderedJson& transaction) {
    using psd2_detail::string_at;
    static const psd2_detail::TransactionFields kFields{
        tink_amount,
        [](const OrderedJson& t) { return string_at(t, "/amount/currencyCode").value_or("EUR"); },
        "dates.booked",
        [](const OrderedJson& t) { return string_at(t, "/dates/booked"); },
        [](const OrderedJson& t, Psd2BankTransaction& out) {
            out.description = tink_description(t);
            // The other party: the payee of money going out, the payer of money coming in;
            // never the other one, which is the account holder.
            const char* party = out.amount.is_negative() ? "/counterparties/payee" : "/counterparties/payer";
            if (const OrderedJson* other = psd2_detail::member_at(t, party)) {
                out.counterparty_name = string_at(*other, "/name");
                out.counterparty_iban = string_at(*other, "/identifiers/financialInstitution/accountNumber");
            }
        }};
    return psd2_detail::read_listed_transaction(transaction, kFields);
}

IntegrationResult<TinkTransactionsPage> parse_tink_transactions_page(const OrderedJson& page) {
    auto transactions = psd2_detail::map_listed_transactions(page, "transactions", map_tink_transaction);
    if (!transactions) return std::unexpected(transactions.error());
    TinkTransactionsPage out;
    out.transactions = std::move(*transactions);
    if (page.is_object()) {
        if (auto token = json_string_field(page, "nextPageToken"); token && !token->empty()) {
            out.next_page_token = std::move(*token);
        }
    }
    return out;
}

}  // namespace vorandel::api::integrations
