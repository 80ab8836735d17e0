// The Mollie REST client: the key check, one authenticated GET and the list pages.

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/mollie.hpp"

namespace vorandel::api::integrations {
namespace {

// Turns a provider context into a checked Mollie client and reads Mollie's list answers into pages
// of records. The key is checked against the sandbox flag before a MollieClient exists, so the
// requests here go out with a key of the right kind. The sync fetches a body with mollie_get_json,
// hands it to one of the parse functions, and passes the page's next_from back as the `from`
// parameter of its next request. Failures travel as IntegrationError values, and nothing is kept
// between calls.
constexpr std::string_view kTestPrefix = "test_";
constexpr std::string_view kLivePrefix = "live_";
constexpr const char* kDefaultBase = "https://api.mollie.com/v2";

std::string bearer(const MollieClient& client) { return "Authorization: Bearer " + client.api_key; }

}  // namespace

// Compares the prefix with the sandbox flag without a request. With sandbox on, "live_abc" gives a
// config error and "test_abc" passes; a key with neither prefix is a credentials error whatever
// the flag says.
IntegrationResult<void> validate_mollie_api_key(std::string_view key, bool sandbox) {
    const bool test = key.starts_with(kTestPrefix);
    const bool live = key.starts_with(kLivePrefix);
    if (!test && !live) {
        return std::unexpected(
            IntegrationError::invalid_credentials("Mollie API-key must start with 'test_' or 'live_'"));
    }
    if (sandbox && live) {
        return std::unexpected(IntegrationError::config("sandbox-integratie verwacht test_-key, kreeg live_-key"));
    }
    if (!sandbox && test) {
        return std::unexpected(IntegrationError::config("live-integratie verwacht live_-key, kreeg test_-key"));
    }
    return {};
}

IntegrationResult<MollieClient> mollie_client_from_context(const ProviderContext& ctx) {
    auto key = json_string_field(ctx.credentials_or_empty(), "api_key");
    if (!key || key->empty()) return std::unexpected(IntegrationError::invalid_credentials("api_key missing"));
    if (auto checked = validate_mollie_api_key(*key, ctx.sandbox); !checked) return std::unexpected(checked.error());
    MollieClient client;
    // The key is moved after the check, because validate_mollie_api_key reads it through a view.
    client.api_key = std::move(*key);
    // Callers append paths such as "/methods" directly, so the default ends without a slash.
    client.base_url = json_string_field(ctx.config_or_empty(), "mock_base_url").value_or(kDefaultBase);
    return client;
}

IntegrationResult<OrderedJson> mollie_get_json(const MollieClient& client, const std::string& url,
                                               std::string_view path_label) {
    return get_provider_json(url, {bearer(client)}, "Mollie " + std::string(path_label));
}

// Walks the query part by part: "?limit=250&from=tr_7" first yields "limit=250", which is dropped
// with its '&', then "from=tr_7", which returns "tr_7". No query or no such parameter gives
// nullopt; a bare "from=" gives an empty string.
std::optional<std::string> from_parameter_of_link(std::string_view link) {
    const auto q = link.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = link.substr(q + 1);
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        if (part.size() >= 5 && part.starts_with("from=")) return std::string(part.substr(5));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

namespace {

template <class T, class Reader>
IntegrationResult<MollieListPage<T>> parse_page(const OrderedJson& page, const char* items_pointer, Reader read,
                                                std::string_view name) {
    auto items = page_list(page, items_pointer, name);
    if (!items) return std::unexpected(items.error());
    MollieListPage<T> out;
    for (const auto& item : **items) {
        // An item the reader cannot turn into a record is left out and the rest of the page is
        // kept.
        if (auto record = read(item)) out.items.push_back(std::move(*record));
    }
    const auto next_ptr = OrderedJson::json_pointer("/_links/next/href");
    // Testing with contains first matters because at() throws on a missing path; without a next
    // link next_from stays empty, which ends the paging.
    if (page.contains(next_ptr) && page.at(next_ptr).is_string()) {
        out.next_from = from_parameter_of_link(page.at(next_ptr).get_ref<const std::string&>());
    }
    return out;
}

}  // namespace

std::optional<ListedSettlement> listed_settlement_from_json(const OrderedJson& item) {
    auto listed = listed_object_from_json(item);
    if (!listed) return std::nullopt;
    ListedSettlement out;
    out.id = std::move(listed->id);
    out.status = std::move(listed->status);
    out.raw_json = std::move(listed->raw_json);
    out.reference = json_string_field(item, "reference").value_or("");
    return out;
}

IntegrationResult<MollieListPage<ListedObject>> parse_payments_page(const OrderedJson& page, std::string_view name) {
    return parse_page<ListedObject>(page, "/_embedded/payments", listed_object_from_json, name);
}

// Refunds and chargebacks sit under different `_embedded` names, so the caller passes the pointer.
IntegrationResult<MollieListPage<ListedObject>> parse_reversals_page(const OrderedJson& page,
                                                                     const char* items_pointer,
                                                                     std::string_view name) {
    return parse_page<ListedObject>(page, items_pointer, listed_object_from_json, name);
}

IntegrationResult<MollieListPage<ListedSettlement>> parse_settlements_page(const OrderedJson& page,
                                                                           std::string_view name) {
    return parse_page<ListedSettlement>(page, "/_embedded/settlements", listed_settlement_from_json, name);
}

IntegrationResult<void> mollie_test(const ProviderContext& ctx) {
    auto client = mollie_client_from_context(ctx);
    if (!client) return std::unexpected(client.error());
    auto http = build_provider_http_client();
    if (!http) return std::unexpected(http.error());
    // Asks directly instead of through mollie_get_json, so the status can be told apart: 2xx
    // passes, 401 blames the key, and other codes become a general status error.
    auto answer = http->get(client->base_url + "/methods", {bearer(*client)});
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 200 && answer->status <= 299) return {};
    if (answer->status == 401) {
        return std::unexpected(IntegrationError::invalid_credentials("Mollie wees de API-key af (401)"));
    }
    return std::unexpected(provider_status_error("Mollie /methods", *answer));
}

}  // namespace vorandel::api::integrations
