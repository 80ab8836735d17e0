// The one place that asks what rests on a booking.

#include "vorandel/storage/booking_dependents.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "rests_on/rests_on.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {

namespace rests_on {

std::optional<std::int64_t> reversed_by_storno(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND id = ?2");
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    if (!q->executeStep() || q->getColumn(0).isNull()) return std::nullopt;
    return q->getColumn(0).getInt64();
}

}  // namespace rests_on

Result<void> follow_booking_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                               BookingFate fate) {
    // Refusals first: a record that keeps the booking as it is stops the write before
    // any other record has followed it.
    for (auto* judge : {&rests_on::follow_year_end_close_in, &rests_on::follow_margin_goods_in,
                        &rests_on::follow_drafts_in, &rests_on::follow_staged_lines_in,
                        &rests_on::follow_documents_in}) {
        if (auto judged = judge(db, company_id, id, fate); !judged) return judged;
    }
    return {};
}

}  // namespace vorandel::storage
