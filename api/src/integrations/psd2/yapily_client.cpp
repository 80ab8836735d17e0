// The Yapily client: application credentials, Basic authentication and the reading of
// transaction objects.

#include <nlohmann/json.hpp>

#include "psd2_internal.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/ledger/text.hpp"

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

// `transactionAmount.amount`, else `amount`: a JSON number, read from the text it was
// written with (the page is parsed keeping number texts), never through a double; a
// decimal written as a JSON string reads the same way.
std::expected<Decimal, std::string> yapily_amount(const OrderedJson& transaction) {
    const OrderedJson* value = first_present(transaction, {"/transactionAmount/amount", "/amount"});
    if (value == nullptr) return std::unexpected("no amount");
    if (value->is_number_integer()) {
        if (auto whole = decimal_from_json_number(*value)) return *whole;
    } else if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (auto parsed = Decimal::parse_plain_or_scientific_exact(text)) return *parsed;
        return std::unexpected("amount \"" + psd2_detail::escape_for_log(text) + "\" cannot be read exactly");
    }
    return std::unexpected("amount " + psd2_detail::escape_for_log(value->dump()) + " is no number");
}

// The bank's own text: `description`, else the lines of `transactionInformation`.
std::string yapily_description(const OrderedJson& transaction) {
    if (auto description = psd2_detail::string_at(transaction, "/description");
        description && !trim_ascii_space(*description).empty()) {
        return *description;
    }
    const OrderedJson* information = psd2_detail::member_at(transaction, "/transactionInformation");
    if (information == nullptr) return "";
    if (information->is_string()) return information->get<std::string>();
    std::string out;
    if (information->is_array()) {
        for (const auto& line : *information) {
            if (!line.is_string() || trim_ascii_space(line.get_ref<const std::string&>()).empty()) continue;
            if (!out.empty()) out += " ";
            out += line.get_ref<const std::string&>();
        }
    }
    return out;
}

// A party's account: its IBAN among `accountIdentifications`, else the first one given.
std::optional<std::string> party_account(const OrderedJson& party) {
    const OrderedJson* list = psd2_detail::member_at(party, "/accountIdentifications");
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::optional<std::string> first;
    for (const auto& item : *list) {
        auto identification = psd2_detail::string_at(item, "/identification");
        if (!identification || identification->empty()) continue;
        if (psd2_detail::string_at(item, "/type") == "IBAN") return identification;
        if (!first) first = std::move(identification);
    }
    return first;
}

// The parameters of an object as a query ("limit=100&cursor=c%202"): texts and whole
// numbers, each name and value percent-encoded.
std::optional<std::string> query_of_parameters(const OrderedJson& parameters) {
    std::string out;
    for (const auto& [name, value] : parameters.items()) {
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_number_integer()) {
            text = value.dump();
        } else {
            continue;
        }
        if (!out.empty()) out += "&";
        out += percent_encode_component(name) + "=" + percent_encode_component(text);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The query of a link, its parameters decoded and encoded again. Only the query is taken:
// the request goes to the configured API address, never to an address an answer names,
// which would receive the application's credentials.
std::optional<std::string> query_of_link(std::string_view link) {
    const auto question = link.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view raw = link.substr(question + 1);
    raw = raw.substr(0, raw.find('#'));
    std::string out;
    for (const auto& [name, value] : parse_query_string(raw)) {
        if (name.empty()) continue;
        if (!out.empty()) out += "&";
        out += percent_encode_component(name) + "=" + percent_encode_component(value);
    }
    if (out.empty()) return std::nullopt;
    return out;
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

IntegrationResult<std::optional<Psd2BankTransaction>> map_yapily_transaction(const OrderedJson& transaction) {
    static const psd2_detail::TransactionFields kFields{
        yapily_amount,
        [](const OrderedJson& t) {
            return first_string(t, {"/transactionAmount/currency", "/currency"}).value_or("EUR");
        },
        "bookingDateTime",
        [](const OrderedJson& t) { return first_string(t, {"/bookingDateTime", "/date"}); },
        [](const OrderedJson& t, Psd2BankTransaction& out) {
            out.description = yapily_description(t);
            // The other party: the payee of money going out, the payer of money coming in;
            // never the other one, which is the account holder.
            const char* party = out.amount.is_negative() ? "/payeeDetails" : "/payerDetails";
            if (const OrderedJson* other = psd2_detail::member_at(t, party)) {
                out.counterparty_name = psd2_detail::string_at(*other, "/name");
                out.counterparty_iban = party_account(*other);
            }
        }};
    return psd2_detail::read_listed_transaction(transaction, kFields);
}

IntegrationResult<YapilyTransactionsPage> parse_yapily_transactions_page(const OrderedJson& page) {
    auto transactions = psd2_detail::map_listed_transactions(page, "data", map_yapily_transaction);
    if (!transactions) return std::unexpected(transactions.error());
    YapilyTransactionsPage out;
    out.transactions = std::move(*transactions);
    // A page without transactions ends the reading, whatever next page it names.
    const OrderedJson* data = psd2_detail::member_at(page, "/data");
    if (data == nullptr || !data->is_array() || data->empty()) return out;
    if (const OrderedJson* next = psd2_detail::member_at(page, "/meta/pagination/next")) {
        if (next->is_object()) {
            out.next_query = query_of_parameters(*next);
        } else if (next->is_string() && !next->get_ref<const std::string&>().empty()) {
            out.next_query = "limit=100&cursor=" + percent_encode_component(next->get_ref<const std::string&>());
        }
    }
    if (!out.next_query) {
        if (auto link = psd2_detail::string_at(page, "/links/next"); link && !link->empty()) {
            out.next_query = query_of_link(*link);
        }
    }
    return out;
}

}  // namespace vorandel::api::integrations
