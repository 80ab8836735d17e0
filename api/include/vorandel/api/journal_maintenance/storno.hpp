#pragma once
// The counter-booking (storno) that reverses a booked transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::journal_maintenance {

// "Storno — " (U+2014 between two blanks) put before each reversed line's description.
inline constexpr const char* kStornoPrefix = "Storno \u2014 ";

// Appends one reversal line per line, in the same order: the same number, account,
// references, relation, amount and base amount, the side exchanged, the effective date
// set to `reversal_date` and the description prefixed with kStornoPrefix.
void build_storno_lines(const std::vector<TransactionLine>& lines, const Date& reversal_date,
                        std::vector<TransactionLine>& out);

// The reason exactly as sent when it holds a non-blank character (Unicode white space),
// else "Storno van boeking #<number>".
std::string reversal_description(const std::optional<std::string>& reason, std::int64_t source_id);

// The counter-booking of `source`, dated `date` (calendar year and month as fiscal year
// and period), in the source's journal, currency and rate, with reverses_id set.
Transaction build_reversal(const Transaction& source, const Date& date, const std::optional<std::string>& reason);

// Books the storno of booking `source_id` on `db`, inside the caller's write: the booking
// is checked (it exists, is posted, is no storno and has none: NotFound "Transaction",
// "error.cannot_reverse_reversal", "error.cannot_reverse_unposted",
// "error.already_reversed"), read and reversed through the booking gate in that same write,
// and the analysis tags of its lines are put on the storno lines that reverse them. What
// rests on the booking follows the storno when the gate posts it; a storno held for a
// decision moves nothing yet. `storno` receives the booking as stored; approver mails for
// after the commit are added to `mail`.
// On `db`, inside the write that posts storno `storno_id` (its booking, or the decision that
// approves it): what rests on the booking it reverses follows it (a staged line back to
// the inbox, a draft back to review, a good in stock again or out of it), or the write is
// refused naming the record. Nothing for a booking that reverses none.
Result<void> follow_posted_storno_in(SQLite::Database& db, const std::string& company_id, std::int64_t storno_id);

Result<journal::GateResult> book_storno_in(SQLite::Database& db, const std::string& company_id,
                                           std::int64_t source_id, const Date& date,
                                           const std::optional<std::string>& reason, Transaction& storno,
                                           std::vector<ApprovalNotice>& mail);

}  // namespace vorandel::api::journal_maintenance
