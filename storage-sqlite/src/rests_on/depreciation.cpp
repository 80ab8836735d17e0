// An asset's depreciation posting names, per asset, the line it booked for it
// (fixed_asset_depreciation_lines); the rows go with the posting's rows when it is deleted
// or wiped, and a reversed posting counts as not posted. What an asset's later postings book
// rests on what the standing ones booked before, so a posting that would stand again (its
// storno deleted) stays reversed while a posting booked since for one of its assets stands
// in its year or was booked after the write that brings it back: that asset would be
// depreciated twice.

#include <SQLiteCpp/SQLiteCpp.h>

#include "rests_on.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {
namespace {

// ?1 company, ?2 the posting that would stand again, ?3 the write's booking: of the assets
// it booked, one that another standing posting (no storno, not reversed by a posted storno)
// books in its year or booked after the write, with that posting.
constexpr const char* kBookedSince =
    "SELECT d.asset_id, o.transaction_id FROM fixed_asset_depreciation_lines d "
    "JOIN transactions r ON r.company_id = d.company_id AND r.id = d.transaction_id "
    "JOIN fixed_asset_depreciation_lines o ON o.company_id = d.company_id AND o.asset_id = d.asset_id "
    "AND o.transaction_id <> d.transaction_id "
    "JOIN transactions p ON p.company_id = o.company_id AND p.id = o.transaction_id "
    "WHERE d.company_id = ?1 AND d.transaction_id = ?2 AND p.reverses_id IS NULL "
    "AND (p.fiscal_year = r.fiscal_year OR p.id > ?3) "
    "AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = p.company_id AND x.reverses_id = p.id "
    "AND x.is_posted = 1) "
    "ORDER BY d.asset_id, o.transaction_id LIMIT 1";

}  // namespace

Result<void> follow_depreciation_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate, std::int64_t by) {
    if (fate != BookingFate::StandsAgain) return {};
    CachedStatement q(db, kBookedSince);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    q->bind(3, static_cast<int64_t>(by));
    if (!q->executeStep()) return {};
    return fail(CoreError::validation(std::string(kDepreciationBookedAgainRefusal) + "|id=" + std::to_string(by) +
                                      "&asset_id=" + q->getColumn(0).getString() +
                                      "&booking=" + std::to_string(q->getColumn(1).getInt64()) +
                                      "&reversed_id=" + std::to_string(id)));
}

}  // namespace vorandel::storage::rests_on
