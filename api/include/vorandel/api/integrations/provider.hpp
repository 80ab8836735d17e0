#pragma once
// What every outside service offers the integrations framework (one stateless provider
// object per service), the field descriptors with which the front end builds its forms,
// and the registry that holds the providers by id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/integrations/errors.hpp"
#include "vorandel/api/integrations/store.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

// ---- field descriptors ----

struct SelectOption {
    std::string value;
    std::string label_key;
};

enum class FieldKindTag : std::uint8_t { Text, Password, Url, Email, Select, Account };

struct FieldKind {
    FieldKindTag tag = FieldKindTag::Text;
    std::vector<SelectOption> options;  // only for Select
};

struct FieldSpec {
    std::string id;
    std::string label_key;
    std::optional<std::string> help_key;
    std::optional<std::string> placeholder;
    FieldKind kind;
    bool required = true;
};

FieldSpec new_text_field_spec(std::string id, std::string label_key);
FieldSpec new_password_field_spec(std::string id, std::string label_key);
FieldSpec new_account_field_spec(std::string id, std::string label_key);
FieldSpec new_select_field_spec(std::string id, std::string label_key, std::vector<SelectOption> options);
FieldSpec field_spec_with_help_key(FieldSpec spec, std::string help_key);
FieldSpec field_spec_with_placeholder(FieldSpec spec, std::string placeholder);

// "text", "password", "url", "email", "select", "account".
std::string_view field_kind_name(FieldKindTag tag);
// {"id","label_key"[,"help_key"],"kind"[,"options"],"required"[,"placeholder"]}
nlohmann::ordered_json to_json(const FieldSpec& spec);
nlohmann::ordered_json to_json(const SelectOption& option);

// ---- the provider interface ----

// What the framework hands to test and sync; everything is borrowed for the call.
struct ProviderContext {
    storage::PoolHandle pool;
    std::string integration_id;
    std::string company_id;
    const nlohmann::ordered_json* config = nullptr;       // the parsed config (an object as a rule)
    const nlohmann::ordered_json* credentials = nullptr;  // the decrypted credentials
    std::optional<std::string> last_cursor;
    bool sandbox = false;
    // The integrations master key: seals what a provider keeps of its own (bank-feed
    // consent tokens), as it seals the credentials.
    const MasterKey* master_key = nullptr;

    // The config and the credentials, an empty object where none was handed over.
    [[nodiscard]] const nlohmann::ordered_json& config_or_empty() const;
    [[nodiscard]] const nlohmann::ordered_json& credentials_or_empty() const;
};

struct SyncOutcome {
    std::optional<std::string> new_cursor;
    std::optional<std::string> note;
    std::uint64_t events_processed = 0;
    std::uint64_t events_skipped = 0;

    // Counts a row as newly written or as met again.
    void count(bool written) { ++(written ? events_processed : events_skipped); }
};

// One outside service. Providers keep no state between calls and may be called from
// several threads at once.
class IntegrationProvider {
public:
    virtual ~IntegrationProvider() = default;
    [[nodiscard]] virtual std::string_view id() const = 0;
    [[nodiscard]] std::string label_key() const { return "integrations.provider." + std::string(id()); }
    [[nodiscard]] std::string description_key() const { return label_key() + ".description"; }
    [[nodiscard]] virtual std::string_view api_version() const = 0;
    [[nodiscard]] virtual std::string_view docs_url() const = 0;
    [[nodiscard]] virtual std::vector<FieldSpec> credential_fields() const = 0;
    [[nodiscard]] virtual std::vector<FieldSpec> config_fields() const = 0;
    [[nodiscard]] virtual bool supports_sandbox() const = 0;
    // Success when the service accepts the credentials.
    [[nodiscard]] virtual IntegrationResult<void> test(const ProviderContext& ctx) const = 0;
    // Fetches what is new and stores it before returning.
    [[nodiscard]] virtual IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const = 0;
};

using ProviderPtr = std::shared_ptr<const IntegrationProvider>;

// The providers by id. Built once at start-up and only read afterwards.
class ProviderRegistry {
public:
    [[nodiscard]] const std::unordered_map<std::string, ProviderPtr>& providers() const { return providers_; }
    [[nodiscard]] bool empty() const { return providers_.empty(); }

private:
    friend void register_provider(ProviderRegistry& registry, ProviderPtr provider);
    std::unordered_map<std::string, ProviderPtr> providers_;
};
using Registry = ProviderRegistry;

// The eleven providers, registered in the order mollie, stripe, pipedrive, hubspot, tink,
// yapily, woocommerce, shopify, loket, employes, nmbrs.
std::shared_ptr<const ProviderRegistry> build_provider_registry();
// Inserts under the provider's id; a second provider with the same id replaces the
// first (a warning is logged).
void register_provider(ProviderRegistry& registry, ProviderPtr provider);
ProviderPtr get_provider(const ProviderRegistry& registry, std::string_view id);
// UnknownProvider carrying the id when none is registered.
IntegrationResult<ProviderPtr> lookup_provider(const ProviderRegistry& registry, std::string_view id);
// The registered ids in ascending byte order.
std::vector<std::string> list_providers_sorted(const ProviderRegistry& registry);

// The stand-in of a service whose client is not part of this build: the constants of
// the service, while test and sync answer Config "not implemented".
ProviderPtr make_stub_provider(std::string_view id);

}  // namespace vorandel::api::integrations
