// A draft of an outside item (integration_events) confirmed into a booking names it in
// `transaction_id`, as text. When that booking is deleted or reversed the item is in the
// books no more: the draft is back in review (pending, to be confirmed once more), its
// booking reference cleared and kept as the booking it came back from, so that only a
// person books it again. A change of the booking keeps the draft confirmed.

#include <SQLiteCpp/SQLiteCpp.h>

#include "rests_on.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {
namespace {

// ?1 company, ?2 the booking's number as text (as the draft stores it).
constexpr const char* kBackToReview =
    "UPDATE integration_events SET match_status = 'pending_review', returned_from_transaction_id = transaction_id, "
    "transaction_id = NULL WHERE company_id = ?1 AND transaction_id = ?2 AND match_status IN ('confirmed', "
    "'auto_booked')";

}  // namespace

Result<void> follow_drafts_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                              BookingFate fate) {
    if (fate == BookingFate::Changed) return {};
    CachedStatement q(db, kBackToReview);
    q->bind(1, company_id);
    q->bind(2, std::to_string(id));
    q->exec();
    return {};
}

}  // namespace vorandel::storage::rests_on
