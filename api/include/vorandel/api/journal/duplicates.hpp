#pragma once
// Duplicate detection of a manual booking: earlier bookings of the company with the same
// amount debited on the same account within three days, and the same debit total.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::journal {

inline constexpr std::int64_t kDuplicateWindowSeconds = 259'200;  // three days either side
inline constexpr std::size_t kDuplicateRowsExamined = 10;
inline constexpr std::size_t kDuplicateCandidatesReported = 3;
inline constexpr const char* kDuplicateWarningMessage =
    "Lijkt op een eerdere boeking \u2014 bevestig om toch op te slaan";

namespace queries {
// ?1 company, ?2 first date, ?3 last date, ?4 account, ?5 amount: the earlier bookings
// with a debit line of the amount on the account, read from those lines first.
inline constexpr const char* kCandidatesByAccount =
    "SELECT DISTINCT t.id, t.date, t.description, t.journal_id FROM transaction_lines l "
    "CROSS JOIN transactions t ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE l.company_id = ?1 AND l.account_id = ?4 AND l.amount = ?5 AND l.debit_credit = 'Debit' "
    "AND t.date BETWEEN ?2 AND ?3 ORDER BY t.date DESC, t.id DESC LIMIT 10";
// ?1 company, ?2 booking: the amounts of the booking's debit lines, read from its own
// lines by number (pinned: without planner statistics SQLite preferred an index that
// covers the columns but is searched by company alone, reading every line of the
// company for each candidate). The tests read its plan.
inline constexpr const char* kDebitAmounts =
    "SELECT amount FROM transaction_lines INDEXED BY sqlite_autoindex_transaction_lines_1 "
    "WHERE company_id = ?1 AND transaction_id = ?2 AND debit_credit = 'Debit'";
// ?1 company, ?2 relation, ?3 invoice reference, ?4 account, ?5 side: the bookings that
// stand (no storno reverses them) with such a line, newest first. The tests read its plan.
inline constexpr const char* kBookedInvoice =
    "SELECT DISTINCT t.id, t.date, t.description, t.journal_id FROM transaction_lines l "
    "INDEXED BY idx_tl_relation_invoice CROSS JOIN transactions t ON t.company_id = l.company_id AND "
    "t.id = l.transaction_id WHERE l.company_id = ?1 AND l.relation_id = ?2 AND l.invoice_ref = ?3 AND "
    "l.account_id = ?4 AND l.debit_credit = ?5 AND NOT EXISTS (SELECT 1 FROM transactions s WHERE "
    "s.company_id = t.company_id AND s.reverses_id = t.id) ORDER BY t.date DESC, t.id DESC LIMIT 3";
}  // namespace queries

struct DuplicateCandidate {
    std::int64_t id = 0;
    std::string date;
    std::string description;
    std::string journal_id;
    std::string amount;  // the new entry's debit total, with its own decimals
};
nlohmann::ordered_json to_json(const DuplicateCandidate& c);

// The sum of amount texts read as exact decimals; a text that is no decimal adds zero.
Decimal sum_amount_texts(const std::vector<std::string>& amounts);

// The earlier bookings that resemble `transaction` (at most three, newest first), read
// from the transaction's amounts in its own currency, on `db`. Nothing is flagged when the
// debit total is zero. A failing query is a Storage error.
Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(SQLite::Database& db, const std::string& company_id,
                                                                  const Transaction& transaction);

// The earlier bookings that hold the invoice `transaction` records again: a line with the
// same relation and invoice reference on the same account and side (the invoice itself;
// its payment names it on the other side or on another account), in a booking that has
// not been reversed. At most three, newest first, on `db`; `amount` is the new entry's
// debit total, as for the resembling bookings. Lines without a relation or an invoice
// reference look for nothing. A failing query is a Storage error.
Result<std::vector<DuplicateCandidate>> find_booked_invoice_candidates(SQLite::Database& db,
                                                                      const std::string& company_id,
                                                                      const Transaction& transaction);

// What an imported entry may repeat: the bookings that hold its invoice, then those it
// resembles (find_duplicate_candidates), each once, at most three.
Result<std::vector<DuplicateCandidate>> find_entry_duplicate_candidates(SQLite::Database& db,
                                                                       const std::string& company_id,
                                                                       const Transaction& transaction);

// A manual booking: either the earlier bookings it resembles (nothing stored) or the
// booking as the gate stored it.
struct ManualBooking {
    std::vector<DuplicateCandidate> candidates;
    GateResult booked;
};

// Books `transaction` (company already fixed) through the booking gate on `path`. Unless
// `force`, the duplicate detection runs first inside the booking's own write, so requests
// in flight together are answered as the same requests one after another: the first is
// booked, the others see it and are warned. Approver mails go out after the commit.
Result<ManualBooking> book_unless_duplicate(const AppState& state, Transaction& transaction, bool force,
                                            BookingPath path = BookingPath::Manual);

// The reply {"status":"duplicate_warning","candidates":[...],"message":...}.
nlohmann::ordered_json duplicate_warning_reply(const std::vector<DuplicateCandidate>& candidates);

}  // namespace vorandel::api::journal
