#pragma once
// The mend, once, of what books of earlier builds left naming bookings that no longer hold
// it: the first start of this build on them brings each such record to what the booking
// roads of this build make of it (what rests on a booking follows it), without booking
// anything twice. It runs inside one write of the start (the migration), before the
// schema version is recorded, so a start that fails midway leaves the books as they were
// and the next start mends them whole.
//
// - A staged bank line is booked exactly while a standing booking moves the ledger account
//   its bank account is kept on by the line's amount (booking_dependents.hpp). That
//   account is read from the books, per company and statement account (IBAN): the one
//   ledger account on which the bookings of its lines book those lines' amounts most often
//   (of two as often, the one of the line staged first); never the first line a booking
//   happens to hold on the bank's side. A booked line whose booking is gone,
//   reversed, or no longer moves that account by its amount would go back to the inbox;
//   where a standing booking that names no staged line already holds its money (that
//   account, side and amount, on the line's date), that booking books the line instead,
//   and only a line no such booking holds goes back. A booking reversed or changed keeps
//   the mark of the line it gave back, on that account. Books the earlier repair already
//   mended are judged as they stand: a line it gave back for a reversed or changed
//   booking (it has the mark) is booked by a booking that holds its money, and a mark on
//   the wrong account is put on the line's bank account.
// - A confirmed draft of an outside item whose booking is gone or reversed is back in
//   review (as the delete and the storno leave it), unless another draft of the same item
//   holds it booked by a standing booking: then it stays out of review and names that
//   booking. A draft the earlier repair brought back to review while another draft holds
//   its item booked goes back out of review the same way.
// - A document linked to a booking that is gone is unlinked and stays with the company.
// - Books of a build before the margin goods followed their bookings: a good sold by a
//   reversed sale is in stock again, its sale kept for the reports; a good in stock whose
//   purchase is reversed is no longer held.

#include <cstdint>

#include "vorandel/ledger/core_error.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// What the mend changed.
struct MendedBooks {
    std::int64_t lines_noted = 0;          // still booked, their bank account noted or corrected
    std::int64_t lines_held_elsewhere = 0; // booked by the standing booking that holds their money
    std::int64_t lines_given_back = 0;     // back in the inbox
    std::int64_t marks_written = 0;        // marks of a line given back written or put on its account
    std::int64_t drafts_back_in_review = 0;
    std::int64_t drafts_held_elsewhere = 0;  // out of review, naming the booking of the draft that holds their item
    std::int64_t documents_unlinked = 0;
    std::int64_t goods_followed = 0;
    std::int64_t lines_unreadable = 0;  // left as they are: an amount that does not read

    [[nodiscard]] bool any() const {
        return lines_noted + lines_held_elsewhere + lines_given_back + marks_written + drafts_back_in_review +
                   drafts_held_elsewhere + documents_unlinked + goods_followed >
               0;
    }
};

// The mend on `db`, inside the caller's write, for books whose recorded schema version is
// `recorded` (below the version of this mend). A staged line whose amount, or that of its
// booking, does not read is left as it is and named in the log; a database failure
// throws.
Result<MendedBooks> mend_earlier_books_in(SQLite::Database& db, int recorded);

}  // namespace vorandel::storage
