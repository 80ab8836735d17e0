/*
 * Records integration events in SQLite and tells whether an item already has a draft on a
 * connection. Before a drafted event is inserted, the same transaction looks for a draft of that
 * item held through another connection, and a hit is added to the suggestion as an issue. A
 * repeated event is ignored by the insert and reported as false, not as an error. Storage failures
 * reach the caller as integration errors.
 */
#include "vorandel/api/integrations/events.hpp"

#include <chrono>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/outside_items.hpp"

namespace vorandel::api::integrations {

namespace {

// The draft of the row's item that another connection of the company made, a booked one
// first. Only a booking that still stands books the item: one deleted or reversed since
// is no booking of it.
std::optional<storage::DraftOfItem> find_drafted_elsewhere(SQLite::Database& db, const IntegrationEventRow& row) {
    // The key leaves out the connection, so the same item arriving through two connections
    // compares equal; integration_id is passed separately to exclude the row's own.
    const storage::OutsideItem item{row.company_id, row.provider, row.external_id, row.event_type,
                                    row.provider_account};
    return storage::draft_holding_item_in(db, item, storage::OtherDrafts::OfOtherConnections, row.integration_id,
                                          false);
}

}  // namespace

IntegrationResult<bool> insert_integration_event(storage::Pool& pool, const IntegrationEventRow& row) {
    const std::string id = auth_admin::random_uuid();
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto inserted = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        // Works on a copy because the caller's row is const; this copy is what gets bound below.
        std::optional<std::string> suggestion = row.suggested_lines_json;
        if (row.match_status && suggestion) {
            if (const auto earlier = find_drafted_elsewhere(db, row)) {
                auto held = parse_stored_suggestion(suggestion);
                // An unreadable suggestion fails the whole insert, so the event is not stored
                // without the issue it should carry.
                if (!held) return fail(CoreError::storage("draft unreadable: " + held.error().display()));
                held->issues.push_back(
                    drafted_before_issue(earlier->id, earlier->status, earlier->standing_transaction_id));
                suggestion = serialize_suggested_booking(*held);
            }
        }
        // The id is fresh on each call and cannot reveal a repeat, so OR IGNORE depends on a
        // uniqueness rule over other columns of the table.
        SQLite::Statement q(db,
                            "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
                            "external_id, event_type, payload_json, processed_at, match_confidence, match_reasons_json, "
                            "suggested_lines_json, matched_invoice_id, matched_relation_id, match_status, "
                            "provider_account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
        q.bind(1, id);
        q.bind(2, row.integration_id);
        q.bind(3, row.company_id);
        q.bind(4, row.provider);
        q.bind(5, row.external_id);
        q.bind(6, row.event_type);
        q.bind(7, row.payload_json);
        q.bind(8, now);
        storage::bind_optional(q, 9, row.match_confidence);
        storage::bind_optional(q, 10, row.match_reasons_json);
        storage::bind_optional(q, 11, suggestion);
        storage::bind_optional(q, 12, row.matched_invoice_id);
        storage::bind_optional(q, 13, row.matched_relation_id);
        // integration_event_draft_exists tests this column for NULL, so a status set here makes
        // the event count as drafted.
        storage::bind_optional(q, 14, row.match_status);
        q.bind(15, row.provider_account);
        // exec returns the number of changed rows: 1 for a new event, 0 for an ignored one.
        return q.exec() > 0;
    });
    if (!inserted) return std::unexpected(integration_error_from_storage(inserted.error()));
    return *inserted;
}

// Looks within one connection and does not compare event types, so a drafted event of any type
// with this external id counts.
IntegrationResult<bool> integration_event_draft_exists(storage::Pool& pool, const std::string& integration_id,
                                                       const std::string& external_id) {
    auto found = storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db,
                            "SELECT EXISTS (SELECT 1 FROM integration_events WHERE integration_id = ?1 AND "
                            "external_id = ?2 AND match_status IS NOT NULL)");
        q.bind(1, integration_id);
        q.bind(2, external_id);
        // SELECT EXISTS yields one row holding 0 or 1 even when nothing matches; executeStep must
        // run before the column can be read.
        return q.executeStep() && q.getColumn(0).getInt() != 0;
    });
    if (!found) return std::unexpected(integration_error_from_storage(found.error()));
    return *found;
}

}  // namespace vorandel::api::integrations
