// A capital correction's booking carries the server's mark capital_correction_<booking>,
// which tells it from its year's opening. The mark goes with the booking when it is deleted
// or wiped; a storno, a change or a storno's delete leave it.

#include "rests_on.hpp"

#include "vorandel/storage/server_marks.hpp"

namespace vorandel::storage::rests_on {

Result<void> follow_capital_correction_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                          BookingFate fate, std::int64_t /*by*/) {
    if (fate != BookingFate::Deleted && fate != BookingFate::Wiped) return {};
    return drop_mark_in(db, company_id, mark_key(kCapitalCorrectionMark, id));
}

}  // namespace vorandel::storage::rests_on
