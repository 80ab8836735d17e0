#pragma once
// The CRM services (Pipedrive, HubSpot): their organisations merged into the company's
// relations, each linked to its outside record in `relation_external_mappings`.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/integrations/errors.hpp"
#include "vorandel/api/integrations/provider.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

// One outside organisation, normalised. An absent optional field means the CRM gave no
// value: the merge then keeps what the relation holds (or the column default).
struct CrmCompany {
    std::string external_id;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> telephone;
    std::optional<std::string> website;
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> postal_code;
    std::optional<std::string> country;  // ISO 3166 alpha-2
    std::optional<std::string> tax_ident;
    // The CRM's country text when it names no country the system knows; the country is
    // then absent and the sync's note names the text.
    std::optional<std::string> unmapped_country;
};

// Sets the record's country from the CRM's text: its ISO 3166 alpha-2 code (a code in any
// case, or a country's name in English, Dutch, German or French); absent for no text or
// an empty one; absent with `unmapped_country` set for a text that names no known country.
void set_crm_country(CrmCompany& company, const std::optional<std::string>& text);

// The country texts of one sync that could not be mapped, each once, in the order met.
class CrmUnmappedCountries {
public:
    void add(const std::vector<CrmCompany>& companies);
    // "integrations.crm.country_unknown|countries=" and the texts joined by ", "; none
    // when every country was mapped.
    [[nodiscard]] std::optional<std::string> note() const;

private:
    std::vector<std::string> names_;
};

enum class CrmUpsertOutcome : std::uint8_t {
    Created,    // no link yet: a new relation and its link
    Updated,    // the linked relation was rewritten
    Unchanged,  // linked, but the relation row is gone: only the link's sync time moved
};

// Creates or updates the relation linked to the record of `source` with the company's
// external id, together with its link, in one write (a savepoint of the caller's write
// when called inside one). New relations get "rel_" + 32 hex digits as id; an absent
// street, city, postal code or country is stored empty, and a given country is also the
// new relation's tax registration country (the column default otherwise).
Result<CrmUpsertOutcome> upsert_crm_relation(storage::Pool& pool, const std::string& company_id,
                                             const std::string& integration_id, std::string_view source,
                                             const CrmCompany& company);

// Merges one page of records in one write, each record in a savepoint of its own and in
// the order given; Created/Updated count as processed, Unchanged as skipped. When a
// merge fails, the records before it are kept and the failure (Storage) is returned.
IntegrationResult<void> merge_crm_page(const ProviderContext& ctx, std::string_view source,
                                       const std::vector<CrmCompany>& companies, SyncOutcome& outcome);

// Whether a page of records (a JSON array) holds a record not met before in this sync,
// by the record's id (or the whole record when it has none); the ids are added to
// `seen`. A service that answers the same records again for the next page or cursor
// ends the sync instead of looping.
bool crm_page_has_new_records(const nlohmann::ordered_json& records, std::unordered_set<std::string>& seen);

// The value reached through nested object members (a JSON pointer without arrays), or
// null when a step is missing or not an object.
const nlohmann::ordered_json* crm_member_path(const nlohmann::ordered_json& root,
                                              std::initializer_list<std::string_view> keys);

// The config's `mock_base_url` text (test installations only; see
// provider_url_override_allowed).
std::optional<std::string> crm_base_url_override(const ProviderContext& ctx);

// ---- Pipedrive ----

struct PipedriveClient {
    std::string api_token;
    std::string base_url;
};

// InvalidCredentials "api_token missing"; Config "company_domain missing" when there is
// neither a test address nor a company domain that is one DNS label.
IntegrationResult<PipedriveClient> pipedrive_client_from_context(const ProviderContext& ctx);

// The first non-empty text "value" of the objects in the array under `key`.
std::optional<std::string> first_value_in_array(const nlohmann::ordered_json& organisation, std::string_view key);

// None when the organisation has no integer id that fits 64 bits or no text name.
std::optional<CrmCompany> crm_company_from_pipedrive(const nlohmann::ordered_json& organisation);

ProviderPtr make_pipedrive_provider();

// ---- HubSpot ----

std::string hubspot_base_url(const ProviderContext& ctx);

// None when the company has no text id, no properties object or no text name.
std::optional<CrmCompany> crm_company_from_hubspot(const nlohmann::ordered_json& company);

ProviderPtr make_hubspot_provider();

}  // namespace vorandel::api::integrations
