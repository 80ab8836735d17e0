#pragma once
// What rests on a booking: the records that name a stored booking (a staged bank line
// booked into it, an outside item's draft confirmed into it, a margin good bought or sold
// by it, a document linked to it, the year-end close that booked it, ...). Every road that
// deletes, reverses or changes a booking asks this one place, inside the write of the
// change, so that each record either follows its booking or the write is refused naming
// the record.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// What happens to the booking.
enum class BookingFate : std::uint8_t {
    Deleted,   // asked before its rows go: a refusal keeps it; what follows is written at once
    Reversed,  // asked once its storno is stored (the id is the booking reversed)
    Changed,   // asked once its new rows are stored in place of the old (an update, a bulk edit)
};

// The refusal of a change to a booking the year-end close booked (its closing booking or the
// next year's opening), which only the close's reopen takes away: Validation
// "error.transaction.year_end_close|id=<id>&fiscal_year=<closed year>&booking=closing|opening
// &reopen=<the reopen's route>" (answered 409).
inline constexpr std::string_view kYearEndCloseBookingKey = "error.transaction.year_end_close";

// Each record of `company_id` that names booking `id` judged for `fate` on `db`, inside the
// caller's write: the record follows its booking, or the whole write is refused (Validation
// naming the record).
Result<void> follow_booking_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                               BookingFate fate);

}  // namespace vorandel::storage
