// Field descriptors, the provider registry and the providers of this build.

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorandel/api/integrations/catalog.hpp"
#include "vorandel/api/integrations/provider.hpp"
#include "vorandel/api/integrations/provider_families.hpp"

namespace vorandel::api::integrations {

// ---- field descriptors ----

namespace {
// Builds the field descriptors of integration settings, writes them as JSON, and fills and
// searches the registry that maps a provider id to its provider. build_provider_registry walks the
// kStubs table and asks the family factories for a provider of each id; where they have none, a
// StubProvider takes the place. A stub looks its fields up in the catalogue when asked and answers
// test and sync with an error. Lookups go through get_provider, which lookup_provider wraps to
// turn a missing id into an error.
FieldSpec make_field(std::string id, std::string label_key, FieldKindTag tag) {
    FieldSpec f;
    f.id = std::move(id);
    f.label_key = std::move(label_key);
    f.kind.tag = tag;
    return f;
}
}  // namespace

FieldSpec new_text_field_spec(std::string id, std::string label_key) {
    return make_field(std::move(id), std::move(label_key), FieldKindTag::Text);
}
FieldSpec new_password_field_spec(std::string id, std::string label_key) {
    return make_field(std::move(id), std::move(label_key), FieldKindTag::Password);
}
FieldSpec new_account_field_spec(std::string id, std::string label_key) {
    return make_field(std::move(id), std::move(label_key), FieldKindTag::Account);
}
FieldSpec new_select_field_spec(std::string id, std::string label_key, std::vector<SelectOption> options) {
    FieldSpec f = make_field(std::move(id), std::move(label_key), FieldKindTag::Select);
    f.kind.options = std::move(options);
    return f;
}
// Takes the descriptor by value and hands it back, so calls can be nested around one of the
// new_..._field_spec functions; the placeholder variant works the same way.
FieldSpec field_spec_with_help_key(FieldSpec spec, std::string help_key) {
    spec.help_key = std::move(help_key);
    return spec;
}
FieldSpec field_spec_with_placeholder(FieldSpec spec, std::string placeholder) {
    spec.placeholder = std::move(placeholder);
    return spec;
}

// The switch has no default, so a compiler can warn when a new tag lacks a name; the return after
// it covers values outside the enumeration.
std::string_view field_kind_name(FieldKindTag tag) {
    switch (tag) {
        case FieldKindTag::Text: return "text";
        case FieldKindTag::Password: return "password";
        case FieldKindTag::Url: return "url";
        case FieldKindTag::Email: return "email";
        case FieldKindTag::Select: return "select";
        case FieldKindTag::Account: return "account";
    }
    return "text";
}

nlohmann::ordered_json to_json(const SelectOption& option) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["value"] = option.value;
    o["label_key"] = option.label_key;
    return o;
}

// An unset help key or placeholder is left out, not written as null. "options" appears for a
// Select alone, and then even when the list is empty. Keys keep the order in which they are set
// here.
nlohmann::ordered_json to_json(const FieldSpec& spec) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = spec.id;
    o["label_key"] = spec.label_key;
    if (spec.help_key) o["help_key"] = *spec.help_key;
    o["kind"] = std::string(field_kind_name(spec.kind.tag));
    if (spec.kind.tag == FieldKindTag::Select) {
        nlohmann::ordered_json options = nlohmann::ordered_json::array();
        for (const auto& opt : spec.kind.options) options.push_back(to_json(opt));
        o["options"] = std::move(options);
    }
    o["required"] = spec.required;
    if (spec.placeholder) o["placeholder"] = *spec.placeholder;
    return o;
}

// ---- provider context ----

namespace {
const nlohmann::ordered_json& empty_object() {
    // One shared object for the whole run: the two accessors below return references, and a local
    // object would be gone by the time the caller reads it.
    static const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    return empty;
}
}  // namespace

const nlohmann::ordered_json& ProviderContext::config_or_empty() const { return config ? *config : empty_object(); }
const nlohmann::ordered_json& ProviderContext::credentials_or_empty() const {
    return credentials ? *credentials : empty_object();
}

// ---- registry ----

void register_provider(ProviderRegistry& registry, ProviderPtr provider) {
    // A null provider is ignored, as its id could not be read.
    if (!provider) return;
    std::string id(provider->id());
    // The pointer is copied here, not moved, because the duplicate branch still needs it. On a
    // repeated id the later provider replaces the earlier one, with a warning in the log.
    auto [it, inserted] = registry.providers_.try_emplace(id, provider);
    if (!inserted) {
        spdlog::warn("provider '{}' werd twee keer geregistreerd in de Registry", id);
        it->second = std::move(provider);
    }
}

ProviderPtr get_provider(const ProviderRegistry& registry, std::string_view id) {
    auto it = registry.providers().find(std::string(id));
    return it == registry.providers().end() ? nullptr : it->second;
}

// Like get_provider, but an unknown id becomes an unknown_provider error carrying that id, so a
// successful result holds a non-null pointer for any registry filled through register_provider.
IntegrationResult<ProviderPtr> lookup_provider(const ProviderRegistry& registry, std::string_view id) {
    auto p = get_provider(registry, id);
    if (!p) return std::unexpected(IntegrationError::unknown_provider(std::string(id)));
    return p;
}

std::vector<std::string> list_providers_sorted(const ProviderRegistry& registry) {
    std::vector<std::string> ids;
    ids.reserve(registry.providers().size());
    for (const auto& [id, _] : registry.providers()) ids.push_back(id);
    // Sorted so that the result does not depend on the order of the registry's own container.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- the providers of this build ----

namespace {

// The views point at string literals in kStubs, which live as long as the program, so a
// StubProvider can keep a plain copy.
struct StubConstants {
    std::string_view id;
    std::string_view api_version;
    bool supports_sandbox;
    std::string_view docs_url;
    bool empty_config;  // hubspot, tink and yapily describe no settings
};

// This table also decides which ids build_provider_registry covers: a service without a row is not
// registered there, even if a family factory knows it. The id must match the one used in the
// catalogue, or the stub describes no fields.
constexpr StubConstants kStubs[] = {
    {"mollie", "v2", true, "https://docs.mollie.com/reference/list-payments", false},
    {"stripe", "v1", true, "https://docs.stripe.com/api/charges/list", false},
    {"pipedrive", "v1", false, "https://developers.pipedrive.com/docs/api/v1/Organizations", false},
    {"hubspot", "v3", false, "https://developers.hubspot.com/docs/api/crm/companies", true},
    {"tink", "v1+data/v2", true, "https://docs.tink.com/api", true},
    {"yapily", "v2", true, "https://docs.yapily.com/api/reference", true},
    {"woocommerce", "v3", false, "https://woocommerce.github.io/woocommerce-rest-api-docs/", false},
    {"shopify", "2024-07", false, "https://shopify.dev/docs/api/admin-rest/2024-07/resources/order", false},
    {"loket", "v2-modelled", false, "https://developer.loket.nl/", false},
    {"employes", "v4", false, "https://developer.employes.nl/", false},
    {"nmbrs", "v3", false, "https://support.nmbrs.com/hc/en-us/articles/360013384371", false},
};

// Until the service's client is built, its test and sync refuse as not implemented; the
// fields it describes are those of its catalogue entry.
class StubProvider final : public IntegrationProvider {
public:
    explicit StubProvider(const StubConstants& c) : c_(c) {}
    [[nodiscard]] std::string_view id() const override { return c_.id; }
    [[nodiscard]] std::string_view api_version() const override { return c_.api_version; }
    [[nodiscard]] std::string_view docs_url() const override { return c_.docs_url; }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        auto entry = find_catalog_entry(c_.id);
        return entry ? entry->credential_fields : std::vector<FieldSpec>{};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        // Tested before the catalogue, so hubspot, tink and yapily return an empty list whatever
        // their entry holds; their credential fields still come from it.
        if (c_.empty_config) return {};
        auto entry = find_catalog_entry(c_.id);
        return entry ? entry->config_fields : std::vector<FieldSpec>{};
    }
    [[nodiscard]] bool supports_sandbox() const override { return c_.supports_sandbox; }
    // Ignores the context and returns an error value without contacting the service; sync does the
    // same, so no outcome is ever reported for a stub.
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext&) const override {
        return std::unexpected(IntegrationError::config("not implemented"));
    }
    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext&) const override {
        return std::unexpected(IntegrationError::config("not implemented"));
    }

private:
    StubConstants c_;
};

}  // namespace

// Gives the stub even for an id that a family factory could serve, since the factories are not
// asked here; null for an id outside kStubs.
ProviderPtr make_stub_provider(std::string_view id) {
    for (const auto& c : kStubs) {
        if (c.id == id) return std::make_shared<StubProvider>(c);
    }
    return nullptr;
}

std::shared_ptr<const ProviderRegistry> build_provider_registry() {
    auto registry = std::make_shared<ProviderRegistry>();
    for (const auto& c : kStubs) {
        ProviderPtr provider;
        // The factories are tried in this order and the first non-null answer wins. For a provider
        // found this way, the row supplies nothing but the id used to ask; version, documentation
        // address and sandbox support are the provider's own.
        for (auto* family : {make_payment_provider, make_webshop_provider, make_bank_feed_provider,
                             make_payroll_provider, make_crm_provider}) {
            if ((provider = family(c.id))) break;
        }
        // The key is what the provider's id() returns, not c.id, so a factory's provider has to
        // report the id it was asked for to be found under it.
        register_provider(*registry, provider ? provider : std::make_shared<StubProvider>(c));
    }
    return registry;
}

}  // namespace vorandel::api::integrations
