// The Yapily client: application credentials, Basic authentication and the reading of
// transaction objects.

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"
#include "vorandel/api/integrations/amounts.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr const char* kYapilyApiBase = "https://api.yapily.com";

// The value under the first path that is present (whatever its type): a later path is
// a fallback for an absent key only.
const OrderedJson* first_present(const OrderedJson& value, std::initializer_list<std::string_view> paths) {
    for (const auto path : paths) {
        if (const OrderedJson* found = psd2_detail::member_at(value, path)) return found;
    }
    return nullptr;
}

std::optional<std::string> first_string(const OrderedJson& value, std::initializer_list<std::string_view> paths) {
    const OrderedJson* found = first_present(value, paths);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A JSON number as its shortest decimal; else the top-level `amount` given as text.
std::optional<Decimal> yapily_amount(const OrderedJson& transaction) {
    if (const OrderedJson* number = first_present(transaction, {"/transactionAmount/amount", "/amount"});
        number != nullptr && number->is_number()) {
        return decimal_from_json_number(*number);
    }
    const OrderedJson* text = psd2_detail::member_at(transaction, "/amount");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    auto parsed = Decimal::parse_plain_or_scientific_exact(text->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return parsed->normalized();
}

}  // namespace

IntegrationResult<YapilyClient> yapily_client_from_credentials(const ProviderContext& ctx) {
    auto id = psd2_detail::non_empty_credential(ctx, "application_id");
    if (!id) return std::unexpected(IntegrationError::invalid_credentials("application_id missing"));
    auto secret = psd2_detail::non_empty_credential(ctx, "application_secret");
    if (!secret) return std::unexpected(IntegrationError::invalid_credentials("application_secret missing"));
    YapilyClient client{kYapilyApiBase, *id, *secret};
    if (auto base = psd2_detail::base_url_override(ctx.config)) client.base_url = *base;
    return client;
}

std::string basic_auth_header_value(const YapilyClient& client) {
    return basic_auth_header_value(client.application_id, client.application_secret);
}

std::optional<Psd2BankTransaction> map_yapily_transaction(const OrderedJson& transaction) {
    if (!transaction.is_object()) return std::nullopt;
    auto id = json_string_field(transaction, "id");
    if (!id) return std::nullopt;
    auto amount = yapily_amount(transaction);
    if (!amount || !psd2_detail::amount_within_limit(*amount)) return std::nullopt;

    Psd2BankTransaction out;
    out.external_id = std::move(*id);
    out.amount = *amount;
    out.currency = first_string(transaction, {"/transactionAmount/currency", "/currency"}).value_or("EUR");
    out.description = first_string(transaction, {"/description", "/reference"}).value_or("");
    out.booking_date = first_string(transaction, {"/date", "/bookingDateTime"}).value_or("");
    out.counterparty_name = first_string(transaction, {"/payeeDetails/name", "/payerDetails/name"});
    return out;
}

YapilyTransactionsPage parse_yapily_transactions_page(const OrderedJson& page) {
    YapilyTransactionsPage out;
    if (!page.is_object()) return out;
    if (auto data = page.find("data"); data != page.end() && data->is_array()) {
        for (const auto& item : *data) {
            if (auto mapped = map_yapily_transaction(item)) out.transactions.push_back(std::move(*mapped));
        }
    }
    if (const OrderedJson* next = psd2_detail::member_at(page, "/meta/pagination/next");
        next != nullptr && next->is_string() && !next->get_ref<const std::string&>().empty()) {
        out.next_cursor = next->get<std::string>();
    }
    return out;
}

}  // namespace vorandel::api::integrations
