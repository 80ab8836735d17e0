// A document attached to a booking stays among the company's documents when the booking is
// deleted, its link cleared; a storno or a change of the booking leaves it linked, and so
// does a storno's delete that lets it stand again. (The demo-data wipe removes the documents
// of the bookings it wipes before it asks; one left would lose its link here.)
#include "rests_on.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {

namespace {
constexpr const char* kUnlink = "UPDATE documents SET transaction_id = NULL WHERE company_id = ?1 AND transaction_id = ?2";
}  // namespace

Result<void> follow_documents_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                 BookingFate fate, std::int64_t /*by*/) {
    if (fate != BookingFate::Deleted && fate != BookingFate::Wiped) return {};
    CachedStatement q(db, kUnlink);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    q->exec();
    return {};
}

}  // namespace vorandel::storage::rests_on
