#pragma once
// The event rows that payment, webshop and payroll providers write: one row per
// (integration, external id, event type), written once; and an item's draft once per
// company, whichever connection brought it.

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
    // The provider's account or administration the item belongs to where its id is
    // the account's own (a shop's address, a payroll administration); empty where the
    // id names the item across all of the provider's accounts, or the answer names none.
    std::string provider_account = {};
};

// INSERT OR IGNORE with a new version-4 UUID as id and the current UTC time as
// `processed_at`; true when the row is new, false when it was stored before.
// A draft of an item that another connection of the company drafted before (same
// provider, account and own id; the statuses of one payment, charge or order are one item,
// a chargeback's reversal is an item of its own; rejected drafts count, the item was
// offered once) is stored held, by an issue that names the earlier booking
// ("integrations.draft.issue.already_booked|transaction_id=...&draft_id=...") or, when
// that draft names no booking that still stands (never booked, or its booking deleted or
// reversed since), the draft and its status
// ("integrations.draft.issue.already_drafted|draft_id=...&status=..."): it is never booked
// on its own. The check runs in the insert's write.
IntegrationResult<bool> insert_integration_event(storage::Pool& pool, const IntegrationEventRow& row);

// Whether the integration already holds a draft (any match status) for this external id,
// whatever the event type: a later status of the same payment or order is then stored
// without a second draft.
IntegrationResult<bool> integration_event_draft_exists(storage::Pool& pool, const std::string& integration_id,
                                                       const std::string& external_id);

}  // namespace vorandel::api::integrations
