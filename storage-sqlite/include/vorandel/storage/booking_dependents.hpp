#pragma once
// What rests on a booking: the records that name a stored booking (a staged bank line
// booked into it, an outside item's draft confirmed into it, a margin good bought or sold
// by it, an asset's depreciation or a revaluation's item it books, a capital correction's
// mark, a document linked to it, the year-end close that booked it, ...). Every road that
// deletes, reverses, changes, wipes or brings back a booking asks this one place, inside the
// write of the change, so that each record either follows its booking or the write is
// refused naming the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// What happens to the booking.
enum class BookingFate : std::uint8_t {
    Deleted,   // asked before its rows go: a refusal keeps it; what follows is written at once.
               // A storno asked so lets the booking it reverses stand again (StandsAgain,
               // asked first, by the storno).
    Reversed,  // asked once its storno is stored (the id is the booking reversed)
    Changed,   // asked once its new rows are stored in place of the old (an update, a bulk edit)
    StandsAgain,  // what took the booking away goes (the storno that reversed it, asked before
                  // the storno's rows go): what followed it away comes back to it where it
                  // can, and the write is refused, naming the record and the booking that
                  // holds it now, where what rested on it is held by a booking made since
    Wiped,     // asked before its rows go together with every other booking of its company
               // (the demo-data wipe): what rests on it follows as for a delete, nothing
               // stands again and nothing is marked to come back
    Unposted,  // a decision left the held booking unposted (a hard request rejected): it does
               // not stand, and what rests on it follows as for a storno, marked to come back
    Reheld,    // a booking a decision had left unposted is changed, so that it stands again or
               // waits for a new decision (asked once its new rows and requests are stored):
               // what followed it away comes back to it, and the change is refused, naming the
               // record and the booking that holds it now, where a booking made since holds it
};

// The refusal of a change to a booking the year-end close booked (its closing booking or the
// next year's opening), which only the close's reopen takes away: Validation
// "error.transaction.year_end_close|id=<id>&fiscal_year=<closed year>&booking=closing|opening
// &reopen=<the reopen's route>" (answered 409).
inline constexpr std::string_view kYearEndCloseBookingKey = "error.transaction.year_end_close";

// The refusal of a change that brings back a booking a decision had left unposted (Reheld)
// while what followed it away is held by a booking made since: Validation
// "error.transaction.taken_meanwhile|id=<booking>&line_id=<line>|draft_id=<draft>|good_id=<good>
// &booking=<the booking that holds it now>" (answered 409).
inline constexpr std::string_view kTakenMeanwhileKey = "error.transaction.taken_meanwhile";

// Each record of `company_id` that names booking `id` judged for `fate` on `db`, inside the
// caller's write: the record follows its booking, or the whole write is refused (Validation
// naming the record). `by` is the booking whose write it is, named by a refusal as `id`:
// the booking itself unless given (for StandsAgain, the write that brings it back).
//
// Only a storno that is posted took its booking away: the delete of a storno still held for
// a decision, or left unposted by one, lets nothing stand again, as nothing followed it. A
// change of a booking a decision left unposted moves nothing by itself (Changed): what it
// gave back comes back with Reheld once the change lets it stand or wait again.
Result<void> follow_booking_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                               BookingFate fate, std::optional<std::int64_t> by = std::nullopt);

// Whether booking `id` of the company is one a decision left unposted: not posted, with a
// hard request of its current version rejected. Such a booking does not stand (nor does a
// storno so left count as a reversal); one that is merely held waits, and what rests on it
// stays reserved to it.
Result<bool> left_unposted_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);
// How many rejections of hard requests of its current version leave booking `id` of the
// company unposted: none while it is posted or not there; one right after the first.
Result<int> rejections_leaving_unposted_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);


// Every booking of the company taken away at once, with its lines (the demo-data wipe):
// each judged Wiped first, in the caller's write. Refused as follow_booking_in refuses
// (a booking of a year-end close stands until its reopen); nothing is removed then.
Result<void> wipe_bookings_in(SQLite::Database& db, const std::string& company_id);

}  // namespace vorandel::storage
