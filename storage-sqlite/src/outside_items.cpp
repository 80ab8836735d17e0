/*
 * Finds the integration event that already holds a draft for an outside item, and says whether
 * that draft's booking still stands. A booking stands when its transaction exists in the same
 * company and no posted transaction reverses it. That condition is built once as SQL text for a
 * table alias, then serves as the returned column, the optional filter and the first sort key of
 * one single-row query.
 */
#include "vorandel/storage/outside_items.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {

namespace {

// A chargeback and its reversal share the chargeback's id and are two bookings.
constexpr std::string_view kChargebackReversal = "chargeback.reversed";

}  // namespace

std::string draft_names_standing_booking_sql(std::string_view alias) {
    const std::string a(alias);
    const std::string booking = "CAST(" + a + ".transaction_id AS INTEGER)";
    return "(" + a + ".transaction_id IS NOT NULL AND EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = " + a +
           ".company_id AND t.id = " + booking +
           ") AND NOT EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = " + a +
           ".company_id AND s.reverses_id = " + booking + " AND s.is_posted = 1))";
}

std::optional<DraftOfItem> draft_holding_item_in(SQLite::Database& db, const OutsideItem& item, OtherDrafts others,
                                                 const std::string& excluded, bool booked_only) {
    const auto dot = item.event_type.find('.');
    const bool exact = item.event_type == kChargebackReversal || dot == std::string::npos;
    const std::string standing = draft_names_standing_booking_sql("e");
    std::string sql = "SELECT e.id, e.match_status, CASE WHEN " + standing +
                      " THEN e.transaction_id END FROM integration_events e WHERE e.company_id = ?1 AND "
                      "e.provider = ?2 AND e.external_id = ?3 AND e.match_status IS NOT NULL AND (?5 = '' OR "
                      "COALESCE(e.provider_account, '') IN ('', ?5)) AND ";
    sql += others == OtherDrafts::OfOtherConnections ? "e.integration_id <> ?4 AND " : "e.id <> ?4 AND ";
    // The type "chargeback.created" is cut to "chargeback." and matches stored types with that
    // prefix except the reversal, which is its own booking. The reversal itself and a type without
    // a dot are compared whole.
    sql += exact ? "e.event_type = ?6 "
                 : "substr(e.event_type, 1, length(?6)) = ?6 AND e.event_type <> '" + std::string(kChargebackReversal) +
                       "' ";
    if (booked_only) sql += "AND " + standing + " ";
    // NOT turns a standing booking into 0, so it sorts ahead of older events without one; among
    // equals the earliest processed wins.
    sql += "ORDER BY NOT (" + standing + "), e.processed_at, e.id LIMIT 1";
    CachedStatement q(db, sql);
    q->bind(1, item.company_id);
    q->bind(2, item.provider);
    q->bind(3, item.external_id);
    q->bind(4, excluded);
    q->bind(5, item.provider_account);
    q->bind(6, exact ? item.event_type : item.event_type.substr(0, dot + 1));
    if (!q->executeStep()) return std::nullopt;
    DraftOfItem out{q->getColumn(0).getString(), q->getColumn(1).getString(), std::nullopt};
    if (!q->getColumn(2).isNull()) out.standing_transaction_id = q->getColumn(2).getString();
    return out;
}

}  // namespace vorandel::storage
