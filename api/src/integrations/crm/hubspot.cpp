// HubSpot: the CRM companies of the account, read page by page through a private-app
// access token, become relations.

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorandel/api/integrations/crm.hpp"
#include "vorandel/api/integrations/integrations.hpp"

namespace vorandel::api::integrations {
namespace {

// Reads HubSpot companies page by page and hands each page, as CrmCompany records, to
// merge_crm_page. Both the connection test and the sync first take the token from the credentials
// and the base address from hubspot_base_url, then send the token as a bearer header. The sync
// follows the cursor of each answer to the next page and tallies countries that could not be
// mapped for the closing note. An error on a later page is returned as the result, although the
// pages before it have already been merged.
constexpr std::string_view kSource = "hubspot";
constexpr const char* kApiBase = "https://api.hubapi.com";
// These are the properties crm_company_from_hubspot reads, so a new field there needs its name
// here too. The query string is already open, which is why sync adds the cursor with "&".
constexpr const char* kCompaniesQuery =
    "/crm/v3/objects/companies?limit=100&properties=name,domain,phone,city,country,zip,address,vat_id";

// The token goes into a header line: a control character would end the line and smuggle
// another header into the request.
IntegrationResult<std::string> access_token_of(const ProviderContext& ctx) {
    // Null credentials, an absent field and an empty text all end in the same "access_token
    // missing" error.
    std::optional<std::string> token;
    if (ctx.credentials != nullptr) token = json_string_field(*ctx.credentials, "access_token");
    if (!token || token->empty()) return std::unexpected(IntegrationError::invalid_credentials("access_token missing"));
    for (const char ch : *token) {
        // Where char is signed, a byte such as 0xC3 is -61 and would pass for a control character;
        // the cast makes it 195.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            return std::unexpected(IntegrationError::invalid_credentials("access_token holds a control character"));
        }
    }
    return *token;
}

// Null, a number, an empty text and an absent key all give nullopt, so an optional field of the
// company is either unset or holds text.
std::optional<std::string> non_empty_text(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

class HubSpotProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return kSource; }
    [[nodiscard]] std::string_view api_version() const override { return "v3"; }
    [[nodiscard]] std::string_view docs_url() const override {
        return "https://developers.hubspot.com/docs/api/crm/companies";
    }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_placeholder(
            field_spec_with_help_key(new_password_field_spec("access_token", "integrations.field.access_token"),
                                     "integrations.help.hubspot_access_token"),
            "pat-...")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override { return {}; }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    // Judges the connection by the status alone and leaves the body of a good answer unread. A 401
    // becomes a credentials error, so a refused token is told apart from other failures.
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto token = access_token_of(ctx);
        if (!token) return std::unexpected(token.error());
        auto http = build_provider_http_client();
        if (!http) return std::unexpected(http.error());
        auto answer = http->get(hubspot_base_url(ctx) + "/account-info/v3/details", {"Authorization: Bearer " + *token});
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("HubSpot wees het access-token af (401)"));
        }
        return std::unexpected(provider_status_error("HubSpot /account-info", *answer));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto token = access_token_of(ctx);
        if (!token) return std::unexpected(token.error());
        const std::string base = hubspot_base_url(ctx);
        const std::vector<std::string> headers{"Authorization: Bearer " + *token};
        SyncOutcome outcome;
        CrmUnmappedCountries unmapped;
        std::optional<std::string> after;
        // The two sets stop different loops: `cursors` catches a cursor that comes back, `seen`
        // catches fresh cursors that keep bringing companies already read.
        std::unordered_set<std::string> cursors;
        std::unordered_set<std::string> seen;
        for (std::size_t number = 1;; ++number) {
            auto http = build_provider_http_client();
            if (!http) return std::unexpected(http.error());
            std::string url = base + kCompaniesQuery;
            // The cursor is text from the answer; unencoded, an "&" in it would start another
            // parameter.
            if (after) url += "&after=" + percent_encode_component(*after);
            auto answer = http->get(url, headers);
            if (!answer) return std::unexpected(answer.error());
            if (answer->status < 200 || answer->status > 299) {
                return std::unexpected(provider_status_error("HubSpot /companies", *answer));
            }
            auto parsed = parse_provider_json(answer->body);
            if (!parsed) return std::unexpected(parsed.error());
            // `results` and `next` are pointers obtained from this page, so it has to stay alive
            // and unchanged until the cursor has been copied out.
            const OrderedJson page = std::move(*parsed);
            // HubSpot's error object, or any body without the results list, is HubSpot's
            // failure, not the end of the companies.
            auto listed = page_list(page, "/results", page_name("HubSpot /companies", number));
            if (!listed) return std::unexpected(listed.error());
            const OrderedJson* results = *listed;
            // Tested before the check for new records, so that an ordinary empty page ends the
            // sync without the warning.
            if (results->empty()) break;
            if (!crm_page_has_new_records(*results, seen)) {
                spdlog::warn("HubSpot gaf na een cursor alleen bedrijven terug die deze sync al las; sync beëindigd");
                break;
            }

            std::vector<CrmCompany> companies;
            companies.reserve(results->size());
            for (const auto& company : *results) {
                // A record that cannot be mapped is skipped and does not fail the page.
                if (auto c = crm_company_from_hubspot(company)) companies.push_back(std::move(*c));
            }
            if (auto merged = merge_crm_page(ctx, kSource, companies, outcome); !merged) {
                return std::unexpected(merged.error());
            }
            unmapped.add(companies);

            // An empty cursor or one met before would read the same pages again.
            const OrderedJson* next = crm_member_path(page, {"paging", "next", "after"});
            if (next == nullptr || !next->is_string()) break;
            std::string cursor = next->get<std::string>();
            // With cursors "100", "200" and "100" again, the third insert fails and the sync ends
            // after three pages.
            if (cursor.empty() || !cursors.insert(cursor).second) break;
            after = std::move(cursor);
        }
        outcome.note = unmapped.note();
        return outcome;
    }
};

}  // namespace

// An override replaces the fixed host for test and sync alike. Callers append paths that begin
// with a slash, so the base should not end in one.
std::string hubspot_base_url(const ProviderContext& ctx) {
    if (auto base = crm_base_url_override(ctx)) return *base;
    return kApiBase;
}

// Only a text id and a text name are required; a company lacking either gives nullopt. The other
// fields may be absent.
std::optional<CrmCompany> crm_company_from_hubspot(const OrderedJson& company) {
    if (!company.is_object()) return std::nullopt;
    auto id = company.find("id");
    auto properties = company.find("properties");
    if (id == company.end() || !id->is_string() || properties == company.end() || !properties->is_object()) {
        return std::nullopt;
    }
    auto name = properties->find("name");
    if (name == properties->end() || !name->is_string()) return std::nullopt;
    CrmCompany c;
    c.external_id = id->get<std::string>();
    c.name = name->get<std::string>();
    c.telephone = non_empty_text(*properties, "phone");
    c.website = non_empty_text(*properties, "domain");
    c.street = non_empty_text(*properties, "address");
    c.city = non_empty_text(*properties, "city");
    c.postal_code = non_empty_text(*properties, "zip");
    // Called without a country too, so the country is always set through this one function.
    set_crm_country(c, non_empty_text(*properties, "country"));
    c.tax_ident = non_empty_text(*properties, "vat_id");
    return c;
}

ProviderPtr make_hubspot_provider() { return std::make_shared<HubSpotProvider>(); }

}  // namespace vorandel::api::integrations
