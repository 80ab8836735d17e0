#include "vorandel/api/integrations/events.hpp"

#include <chrono>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::integrations {

IntegrationResult<bool> insert_integration_event(storage::Pool& pool, const IntegrationEventRow& row) {
    const std::string id = auth_admin::random_uuid();
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto inserted = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db,
                            "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
                            "external_id, event_type, payload_json, processed_at, match_confidence, match_reasons_json, "
                            "suggested_lines_json, matched_invoice_id, matched_relation_id, match_status) VALUES "
                            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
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
        storage::bind_optional(q, 11, row.suggested_lines_json);
        storage::bind_optional(q, 12, row.matched_invoice_id);
        storage::bind_optional(q, 13, row.matched_relation_id);
        storage::bind_optional(q, 14, row.match_status);
        return q.exec() > 0;
    });
    if (!inserted) return std::unexpected(integration_error_from_storage(inserted.error()));
    return *inserted;
}

IntegrationResult<bool> integration_event_draft_exists(storage::Pool& pool, const std::string& integration_id,
                                                       const std::string& external_id) {
    auto found = storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db,
                            "SELECT EXISTS (SELECT 1 FROM integration_events WHERE integration_id = ?1 AND "
                            "external_id = ?2 AND match_status IS NOT NULL)");
        q.bind(1, integration_id);
        q.bind(2, external_id);
        return q.executeStep() && q.getColumn(0).getInt() != 0;
    });
    if (!found) return std::unexpected(integration_error_from_storage(found.error()));
    return *found;
}

}  // namespace vorandel::api::integrations
