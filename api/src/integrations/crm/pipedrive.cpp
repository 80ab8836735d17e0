// Pipedrive: the organisations of the account, read page by page, become relations.

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorandel/api/integrations/crm.hpp"
#include "vorandel/api/integrations/integrations.hpp"

namespace vorandel::api::integrations {
namespace {

// Reads Pipedrive organisations by offset, maps them to CrmCompany records and merges them page by
// page. Testing and syncing both start at pipedrive_client_from_context, which yields the token
// and the base address, and both send the token percent-encoded in the query. The sync moves the
// offset by a fixed step until the answer reports no more items or a page brings nothing new. The
// JSON readers return an unset optional for an absent or wrongly typed member, so a bad phone
// number costs only that field, while a bad id or name drops the organisation.
constexpr std::string_view kSource = "pipedrive";
constexpr std::string_view kApiHostDomain = "pipedrive.com";
// Used both as the limit of a request and as the step of the offset. The two must stay equal: a
// step larger than the limit would skip organisations, a smaller one would read some twice.
constexpr std::int64_t kPageSize = 500;

// One DNS label: 1 to 63 letters, digits and hyphens, no hyphen at either end. Anything
// else could move the request to another host ("evil.example/x?") and is refused.
bool is_dns_label(std::string_view text) {
    // The test for empty text comes first because front() and back() are undefined on an empty
    // view. A dot is not allowed either, so "acme" passes and "acme.pipedrive.com" does not.
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    for (const char ch : text) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> external_id_of(const OrderedJson& id) {
    // The JSON library stores a parsed non-negative integer as unsigned, and is_number_integer is
    // true for that as well, so this case has to come first. 9223372036854775807 is accepted, one
    // more gives nullopt, and so do a text id and a fraction.
    if (id.is_number_unsigned()) {
        const auto value = id.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(value);
    }
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    return std::nullopt;
}

// Keeps an empty text as a value; non_empty_member is the variant that treats it as absent.
std::optional<std::string> text_member(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> non_empty_member(const OrderedJson& object, const char* key) {
    auto text = text_member(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

IntegrationResult<OrderedJson> parse_json(const std::string& body) { return parse_provider_json(body); }

class PipedriveProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return kSource; }
    [[nodiscard]] std::string_view api_version() const override { return "v1"; }
    [[nodiscard]] std::string_view docs_url() const override {
        return "https://developers.pipedrive.com/docs/api/v1/Organizations";
    }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_placeholder(
            field_spec_with_help_key(new_password_field_spec("api_token", "integrations.field.api_token"),
                                     "integrations.help.pipedrive_api_token"),
            "Pipedrive API-token")};
    }
    // The key "company_domain" must stay the one that pipedrive_client_from_context reads from the
    // config.
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        return {field_spec_with_placeholder(
            field_spec_with_help_key(new_text_field_spec("company_domain", "integrations.field.company_domain"),
                                     "integrations.help.pipedrive_company_domain"),
            "uwbedrijf")};
    }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    // Builds its client the way sync does, so a missing token or an unusable company domain is
    // reported before a request is sent.
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto client = pipedrive_client_from_context(ctx);
        if (!client) return std::unexpected(client.error());
        auto http = build_provider_http_client();
        if (!http) return std::unexpected(http.error());
        auto answer = http->get(client->base_url + "/users/me?api_token=" + percent_encode_component(client->api_token), {});
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("Pipedrive wees het API-token af (401)"));
        }
        return std::unexpected(provider_status_error("Pipedrive /users/me", *answer));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto client = pipedrive_client_from_context(ctx);
        if (!client) return std::unexpected(client.error());
        // Encoded once for all pages. A raw "&" or "#" in the token would cut the query short or
        // change its parameters.
        const std::string token = percent_encode_component(client->api_token);
        SyncOutcome outcome;
        CrmUnmappedCountries unmapped;
        std::unordered_set<std::string> seen;
        // The offset grows by the full page size, however many organisations the page held or
        // could be mapped. Errors name the page by its number: start 1000 gives 1000 / 500 + 1 =
        // page 3.
        for (std::int64_t start = 0;; start += kPageSize) {
            auto http = build_provider_http_client();
            if (!http) return std::unexpected(http.error());
            auto answer = http->get(client->base_url + "/organizations?api_token=" + token +
                                        "&start=" + std::to_string(start) + "&limit=" + std::to_string(kPageSize),
                                    {});
            if (!answer) return std::unexpected(answer.error());
            if (answer->status < 200 || answer->status > 299) {
                return std::unexpected(provider_status_error("Pipedrive /organizations", *answer));
            }
            auto page = parse_json(answer->body);
            if (!page) return std::unexpected(page.error());
            // Pipedrive answers an empty list with "data": null; any other body without the
            // list (its error object {"success": false, ...}, another shape) is Pipedrive's
            // failure, not the end of the organisations.
            const std::string name =
                page_name("Pipedrive /organizations", static_cast<std::size_t>(start / kPageSize) + 1);
            // For a body that is not an object this is end(), so the test below never dereferences
            // it. Only a boolean false counts as a reported failure; a missing or differently
            // typed flag leaves the decision to the list check.
            const auto success = page->is_object() ? page->find("success") : page->end();
            if (success != page->end() && success->is_boolean() && !success->get<bool>()) {
                // The answer is quoted in the error, cut at 200. The replace handler matters
                // because a plain dump throws on invalid UTF-8.
                return std::unexpected(IntegrationError::provider(
                    name + ": the answer reports a failure: " +
                    truncate_with_ellipsis(page->dump(-1, ' ', false, OrderedJson::error_handler_t::replace), 200)));
            }
            // Comes after the success test, since an error object may hold a null "data" too and
            // would otherwise pass for the end of the list. On the first page this ends the sync
            // as a success with nothing merged.
            if (page->is_object() && page->contains("data") && page->at("data").is_null()) break;
            auto listed = page_list(*page, "/data", name);
            if (!listed) return std::unexpected(listed.error());
            const OrderedJson& data = **listed;
            if (data.empty()) break;
            // If the server ignored `start` it would send the same page and "more items" without
            // end. The test precedes the merge, so such a repeated page is not merged again.
            if (!crm_page_has_new_records(data, seen)) {
                spdlog::warn("Pipedrive gaf bij start {} alleen organisaties terug die deze sync al las; sync beëindigd",
                             start);
                break;
            }

            std::vector<CrmCompany> companies;
            companies.reserve(data.size());
            for (const auto& organisation : data) {
                if (auto company = crm_company_from_pipedrive(organisation)) companies.push_back(std::move(*company));
            }
            if (auto merged = merge_crm_page(ctx, kSource, companies, outcome); !merged) {
                return std::unexpected(merged.error());
            }
            unmapped.add(companies);

            const OrderedJson* more =
                crm_member_path(*page, {"additional_data", "pagination", "more_items_in_collection"});
            // A missing or wrongly typed flag counts as the last page.
            if (more == nullptr || !more->is_boolean() || !more->get<bool>()) break;
            // Tested before the loop adds the step, because overflow of a signed integer is
            // undefined.
            if (start > std::numeric_limits<std::int64_t>::max() - kPageSize) break;
        }
        outcome.note = unmapped.note();
        return outcome;
    }
};

}  // namespace

// Checks the token first, then the address. With an override the company domain is not read, so it
// may be missing.
IntegrationResult<PipedriveClient> pipedrive_client_from_context(const ProviderContext& ctx) {
    std::optional<std::string> token;
    if (ctx.credentials != nullptr) token = json_string_field(*ctx.credentials, "api_token");
    if (!token || token->empty()) return std::unexpected(IntegrationError::invalid_credentials("api_token missing"));

    if (auto base = crm_base_url_override(ctx)) return PipedriveClient{std::move(*token), std::move(*base)};

    std::optional<std::string> domain;
    if (ctx.config != nullptr) domain = json_string_field(*ctx.config, "company_domain");
    // A missing domain and one that is not a single DNS label give the same error.
    if (!domain || !is_dns_label(*domain)) return std::unexpected(IntegrationError::config("company_domain missing"));
    return PipedriveClient{std::move(*token), "https://" + *domain + "." + std::string(kApiHostDomain) + "/api/v1"};
}

// Takes the first element with a non-empty text "value", in the order of the array, and looks at
// no other member of it. For [{"value": ""}, {"value": "x"}] the result is "x"; elements that are
// not objects are passed over.
std::optional<std::string> first_value_in_array(const OrderedJson& organisation, std::string_view key) {
    if (!organisation.is_object()) return std::nullopt;
    auto it = organisation.find(std::string(key));
    if (it == organisation.end() || !it->is_array()) return std::nullopt;
    for (const auto& element : *it) {
        if (!element.is_object()) continue;
        auto value = text_member(element, "value");
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

std::optional<CrmCompany> crm_company_from_pipedrive(const OrderedJson& organisation) {
    if (!organisation.is_object()) return std::nullopt;
    auto id = organisation.find("id");
    if (id == organisation.end()) return std::nullopt;
    auto external_id = external_id_of(*id);
    auto name = text_member(organisation, "name");
    if (!external_id || !name) return std::nullopt;
    CrmCompany c;
    c.external_id = std::move(*external_id);
    c.name = std::move(*name);
    c.email = first_value_in_array(organisation, "email");
    c.telephone = first_value_in_array(organisation, "phone");
    c.website = text_member(organisation, "website");
    // The address in its parts where Pipedrive gives them (street = route and number);
    // the whole text only for an organisation without parts.
    const auto route = non_empty_member(organisation, "address_route");
    const auto number = non_empty_member(organisation, "address_street_number");
    const auto postal_code = non_empty_member(organisation, "address_postal_code");
    const auto locality = non_empty_member(organisation, "address_locality");
    const auto country = non_empty_member(organisation, "address_country");
    // One part is enough to set the whole text aside: with only a locality the city is filled and
    // the street stays unset.
    if (route || number || postal_code || locality || country) {
        // "Main Street" and "5" give "Main Street 5"; a number without a route is not used.
        if (route) c.street = number ? *route + " " + *number : *route;
        c.postal_code = postal_code;
        c.city = locality;
        set_crm_country(c, country);
    } else {
        c.street = text_member(organisation, "address");
    }
    return c;
}

ProviderPtr make_pipedrive_provider() { return std::make_shared<PipedriveProvider>(); }

}  // namespace vorandel::api::integrations
