// A revaluation names the items it valued and the line of each (fx_revaluation_items).
// When the revaluation's booking is deleted or wiped its items go with it. A later
// revaluation values what the standing ones left, so a revaluation that would stand again
// (its storno deleted) stays reversed while another revaluation booked after the write that
// brings it back stands: its items would be revalued twice.

#include <SQLiteCpp/SQLiteCpp.h>

#include "rests_on.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {
namespace {

constexpr const char* kForget = "DELETE FROM fx_revaluation_items WHERE company_id = ?1 AND transaction_id = ?2";
// ?1 company, ?2 the revaluation that would stand again, ?3 the write's booking: another
// standing revaluation (no storno, not reversed by a posted storno) booked after the write.
constexpr const char* kBookedSince =
    "SELECT p.id FROM transactions p WHERE p.company_id = ?1 AND p.id > ?3 AND p.id <> ?2 "
    "AND p.reverses_id IS NULL "
    "AND EXISTS (SELECT 1 FROM fx_revaluation_items r WHERE r.company_id = ?1 AND r.transaction_id = ?2) "
    "AND EXISTS (SELECT 1 FROM fx_revaluation_items o WHERE o.company_id = p.company_id AND o.transaction_id = p.id) "
    "AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = p.company_id AND x.reverses_id = p.id "
    "AND x.is_posted = 1) "
    "ORDER BY p.id LIMIT 1";

}  // namespace

Result<void> follow_revaluation_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                   BookingFate fate, std::int64_t by) {
    switch (fate) {
        case BookingFate::Deleted:
        case BookingFate::Wiped: {
            CachedStatement q(db, kForget);
            q->bind(1, company_id);
            q->bind(2, static_cast<int64_t>(id));
            q->exec();
            return {};
        }
        case BookingFate::StandsAgain: {
            CachedStatement q(db, kBookedSince);
            q->bind(1, company_id);
            q->bind(2, static_cast<int64_t>(id));
            q->bind(3, static_cast<int64_t>(by));
            if (!q->executeStep()) return {};
            return fail(CoreError::validation(std::string(kRevaluationBookedAgainRefusal) + "|id=" +
                                              std::to_string(by) + "&booking=" +
                                              std::to_string(q->getColumn(0).getInt64()) +
                                              "&reversed_id=" + std::to_string(id)));
        }
        case BookingFate::Reversed:
        case BookingFate::Changed:
        case BookingFate::Unposted:
        case BookingFate::Reheld:
            return {};
    }
    return {};
}

}  // namespace vorandel::storage::rests_on
