#pragma once
// The fixed catalogue of services that the front end offers when a new integration is
// made: grouping, readiness and the credential and configuration fields of each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/integrations/provider.hpp"

namespace vorandel::api::integrations {

enum class CatalogCategory : std::uint8_t { Payment, Psd2Bank, Webshop, Payroll, Crm, Accounting };
enum class CatalogStatus : std::uint8_t { Available, Beta, ComingSoon };

std::string_view catalog_category_name(CatalogCategory c);
std::string_view catalog_status_name(CatalogStatus s);

struct CatalogEntry {
    std::string label_key;
    std::string description_key;
    std::vector<FieldSpec> credential_fields;
    std::vector<FieldSpec> config_fields;
    std::string_view kind;
    std::optional<std::string_view> docs_url;
    bool supports_sandbox = false;
    CatalogStatus status = CatalogStatus::Available;
    CatalogCategory category = CatalogCategory::Payment;
};

// The twelve entries: mollie, stripe, tink, yapily, woocommerce, shopify, loket, nmbrs,
// employes, pipedrive, hubspot, twinfield. Built anew at each call.
std::vector<CatalogEntry> build_integration_catalog();
std::optional<CatalogEntry> find_catalog_entry(std::string_view kind);

// {"kind","label_key","description_key","category","status","supports_sandbox",
//  "credential_fields","config_fields","docs_url"}
nlohmann::ordered_json to_json(const CatalogEntry& entry);

}  // namespace vorandel::api::integrations
