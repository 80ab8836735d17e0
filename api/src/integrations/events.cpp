#include "vorandel/api/integrations/events.hpp"

#include <chrono>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::integrations {

namespace {

// A chargeback and its reversal share the chargeback's id and are two bookings.
constexpr std::string_view kChargebackReversal = "chargeback.reversed";

struct EarlierDraft {
    std::string id;
    std::string status;
    std::optional<std::string> transaction_id;
};

// The draft of the row's item that another connection of the company made, a booked one
// first.
std::optional<EarlierDraft> find_drafted_elsewhere(SQLite::Database& db, const IntegrationEventRow& row) {
    // The statuses of one item share the part of their type before the dot.
    const auto dot = row.event_type.find('.');
    const bool exact = row.event_type == kChargebackReversal || dot == std::string::npos;
    // Only a booking that still stands books the item: one deleted or reversed since is
    // no booking of it.
    const std::string standing = names_standing_booking("e");
    std::string sql = "SELECT e.id, e.match_status, CASE WHEN " + standing +
                      " THEN e.transaction_id END FROM integration_events e WHERE e.company_id = ?1 AND "
                      "e.provider = ?2 AND e.external_id = ?3 AND e.integration_id <> ?4 AND e.match_status IS NOT "
                      "NULL AND (?5 = '' OR COALESCE(e.provider_account, '') IN ('', ?5)) AND ";
    sql += exact ? "e.event_type = ?6 "
                 : "substr(e.event_type, 1, length(?6)) = ?6 AND e.event_type <> '" + std::string(kChargebackReversal) +
                       "' ";
    sql += "ORDER BY NOT (" + standing + "), e.processed_at, e.id LIMIT 1";
    SQLite::Statement q(db, sql);
    q.bind(1, row.company_id);
    q.bind(2, row.provider);
    q.bind(3, row.external_id);
    q.bind(4, row.integration_id);
    q.bind(5, row.provider_account);
    q.bind(6, exact ? row.event_type : row.event_type.substr(0, dot + 1));
    if (!q.executeStep()) return std::nullopt;
    EarlierDraft out{q.getColumn(0).getString(), q.getColumn(1).getString(), std::nullopt};
    if (!q.getColumn(2).isNull()) out.transaction_id = q.getColumn(2).getString();
    return out;
}

}  // namespace

IntegrationResult<bool> insert_integration_event(storage::Pool& pool, const IntegrationEventRow& row) {
    const std::string id = auth_admin::random_uuid();
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto inserted = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        std::optional<std::string> suggestion = row.suggested_lines_json;
        if (row.match_status && suggestion) {
            if (const auto earlier = find_drafted_elsewhere(db, row)) {
                auto held = parse_stored_suggestion(suggestion);
                if (!held) return fail(CoreError::storage("draft unreadable: " + held.error().display()));
                held->issues.push_back(drafted_before_issue(earlier->id, earlier->status, earlier->transaction_id));
                suggestion = serialize_suggested_booking(*held);
            }
        }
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
        storage::bind_optional(q, 14, row.match_status);
        q.bind(15, row.provider_account);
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
