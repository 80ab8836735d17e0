#pragma once
// The event rows that payment, webshop and payroll providers write: one row per
// (integration, external id, event type), written once.

#include <optional>
#include <string>

#include "vorandel/api/integrations/errors.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

struct IntegrationEventRow {
    std::string integration_id;
    std::string company_id;
    std::string provider;
    std::string external_id;
    std::string event_type;
    std::string payload_json;
    // The draft columns; all absent for a plain record.
    std::optional<std::string> match_confidence = std::nullopt;
    std::optional<std::string> match_reasons_json = std::nullopt;
    std::optional<std::string> suggested_lines_json = std::nullopt;
    std::optional<std::string> matched_invoice_id = std::nullopt;
    std::optional<std::string> matched_relation_id = std::nullopt;
    std::optional<std::string> match_status = std::nullopt;
};

// INSERT OR IGNORE with a new version-4 UUID as id and the current UTC time as
// `processed_at`; true when the row is new, false when it was stored before.
IntegrationResult<bool> insert_integration_event(storage::Pool& pool, const IntegrationEventRow& row);

// Whether the integration already holds a draft (any match status) for this external id,
// whatever the event type: a later status of the same payment or order is then stored
// without a second draft.
IntegrationResult<bool> integration_event_draft_exists(storage::Pool& pool, const std::string& integration_id,
                                                       const std::string& external_id);

}  // namespace vorandel::api::integrations
