#pragma once
// Store operations behind the maintenance of booked transactions: reversal, review
// marks, deletes, the approval bookkeeping of an update, and the reads of the
// number-sequence control. Every write that checks before it writes does both inside
// one BEGIN IMMEDIATE transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// The reversal look-ups that a check runs for every booking it is about to change or
// delete. Both seek the stornos of one booking in their own index (pinned): the MIN()
// of the link would otherwise walk the company's bookings in number order to find the
// first storno, which is every booking of the company when there is none. The tests
// read the plans of these texts.
namespace queries {
// ?1 company, ?2 booking: the number of stornos of the booking that reverse it or wait for
// a decision to: a storno a decision left unposted (a hard request of it rejected) is none.
inline constexpr const char* kCountReversals =
    "SELECT COUNT(*) FROM transactions s INDEXED BY idx_transactions_reverses WHERE s.company_id = ?1 "
    "AND s.reverses_id = ?2 AND NOT (s.is_posted = 0 AND EXISTS (SELECT 1 FROM approval_requests ar WHERE "
    "ar.company_id = s.company_id AND ar.transaction_id = s.id AND ar.mode = 'hard' AND ar.status = 'rejected' "
    "AND ar.pending_change_id IS NULL AND ar.superseded = 0))";
// ?1 company, ?2 booking: the booking it reverses and its first storno (both NULL when
// the booking takes part in no reversal; no row when it does not exist).
inline constexpr const char* kReversalLink =
    "SELECT t.reverses_id, (SELECT MIN(x.id) FROM transactions x INDEXED BY idx_transactions_reverses "
    "WHERE x.company_id = t.company_id AND x.reverses_id = t.id) FROM transactions t "
    "WHERE t.company_id = ?1 AND t.id = ?2";
// ?1 company, ?2 fiscal year: the invoice references of the year's sales and purchase
// bookings per journal, read from the year's bookings (pinned to the year's index, so
// that the other years are not read) and their lines by number.
inline constexpr const char* kInvoiceRefs =
    "SELECT t.journal_id AS journal_id, j.journal_type AS journal_type, l.invoice_ref AS invoice_ref, "
    "COUNT(DISTINCT l.transaction_id) AS tx_cnt "
    "FROM transactions t INDEXED BY idx_transactions_year_id "
    "CROSS JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id "
    "CROSS JOIN transaction_lines l ON l.company_id = t.company_id AND l.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND l.invoice_ref IS NOT NULL AND TRIM(l.invoice_ref) <> '' "
    "AND j.journal_type IN ('Sales', 'Purchase') "
    "GROUP BY t.journal_id, l.invoice_ref ORDER BY t.journal_id, l.invoice_ref";
}  // namespace queries

// On `db`, inside the write that books a reversal of `source_id`: refuses when the source
// is gone (NotFound "Transaction"), is itself a reversal ("error.cannot_reverse_reversal"),
// is not posted ("error.cannot_reverse_unposted": a booking held for a decision, or left
// unposted by one, is not in the books to be taken out of them) or already has a reversal
// ("error.already_reversed"): a storno that stands or waits for a decision, not one a
// decision left unposted. Check and booking in one write, so two simultaneous reversals of
// one entry book one reversal.
Result<void> ensure_reversible_in(SQLite::Database& db, const std::string& company_id, std::int64_t source_id);

// On `db`, inside the write that books the storno of `source_id`: each analysis tag of a
// reversed line is put on the storno line that reverses it (the same line number), so that
// every figure by dimension nets the reversed booking to zero as the ledger does.
Result<void> copy_line_tags_to_storno_in(SQLite::Database& db, const std::string& company_id, std::int64_t source_id,
                                        std::int64_t storno_id);

// A stored booking's part in a reversal. A reversed booking and its storno are changed
// only by a new booking: neither is rewritten, and the reversed booking is not deleted
// while its storno stands (deleting the storno makes it unreversed again).
struct ReversalLink {
    std::optional<std::int64_t> storno_id;    // the storno that reverses this booking
    std::optional<std::int64_t> reverses_id;  // the booking this one, a storno, reverses
};
// Read on `db`, inside the caller's write; both empty for a booking outside any reversal
// or one that does not exist.
Result<ReversalLink> reversal_link_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// The refusal of a change to a booking that takes part in a reversal: Validation
// "error.transaction.reversed|id=<id>&storno_id=<n>" for a reversed booking,
// "...&reverses_id=<n>" for a storno (answered 409).
CoreError reversed_booking_refusal(std::int64_t id, const ReversalLink& link);

// On `db`, inside the caller's write: refuses a rewrite of the booking's content when it
// is reversed or is a storno.
Result<void> ensure_not_reversed_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// On `db`, inside the caller's write: refuses a delete of the booking while a storno of
// it stands (a storno itself may go).
Result<void> ensure_deletable_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// Deletes one transaction with its lines, on `db` inside the caller's write: NotFound
// "Transaction" when the company has no such number, PeriodClosed when its place is closed
// (ensure_booking_place_open_in: its period, its year's opening once that year's close
// stands, a date before a standing close's year), the refusal above while a storno of it
// stands, and what rests on it that keeps it (follow_booking_in, booking_dependents.hpp),
// such as a margin good that names it as its purchase or sale booking: Validation
// "error.transaction.margin_good|id=<id>&good_id=<good>&booking=purchase|sale" (answered
// 409). Its open approval requests are cancelled.
Result<void> delete_transaction_checked_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// The outcome of one id of a bulk action: nullopt when it succeeded, else the reason.
using BulkOutcome = std::optional<std::string>;

// What a bulk delete reports for one id the delete refused: "not_found", the display text
// of PeriodClosed, "error.transaction.reversed", "error.transaction.margin_good",
// "error.transaction.bank_line_booked_again" or "error.transaction.year_end_close"; none for
// an error that fails the whole request.
std::optional<std::string> bulk_delete_refusal(const CoreError& error);

// The review mark as written to a transaction.
struct ReviewMark {
    std::string status;                      // "open", "question" or "approved"
    std::optional<std::string> note;
    std::optional<std::string> reviewed_at;  // RFC 3339; absent for "open"
    std::optional<std::string> reviewed_by;  // user id or "system"; absent for "open"
};

// A transaction's review mark as stored (a mark never written reads "open") with the name
// of its reviewer: the reviewer's display name, else the user name, else the stored id.
struct StoredReviewMark {
    ReviewMark mark;
    std::optional<std::string> reviewer_name;
};

// The mark; nullopt when the company has no such transaction.
Result<std::optional<StoredReviewMark>> fetch_review_mark(Pool& pool, const std::string& company_id, std::int64_t id);

// The fiscal years the company has transactions in, ascending.
Result<std::vector<std::int64_t>> transaction_fiscal_years(Pool& pool, const std::string& company_id);

// Writes the mark; false when the company has no such transaction.
Result<bool> set_review_mark(Pool& pool, const std::string& company_id, std::int64_t id, const ReviewMark& mark);

// Writes the mark on every id in order within one transaction; a missing id gives "not_found".
Result<std::vector<BulkOutcome>> bulk_set_review_mark(Pool& pool, const std::string& company_id,
                                                      const std::vector<std::int64_t>& ids, const ReviewMark& mark);

// Whether the company has a transaction with this number.
Result<bool> transaction_exists(Pool& pool, const std::string& company_id, std::int64_t id);

// Removes every anomaly dismissal of the transaction.
Result<void> delete_anomaly_dismissals(Pool& pool, const std::string& company_id, std::int64_t id);

// Cancels the approval requests of the transaction that are still pending
// ('auto: tx gewijzigd').
Result<void> cancel_pending_approval_requests(Pool& pool, const std::string& company_id, std::int64_t id);

// Cancels the pending approval requests of every booking of the company ('auto: tx
// verwijderd'), on `db` inside the caller's write that deletes them all.
void cancel_booking_requests_of_company_on(SQLite::Database& db, const std::string& company_id);

// Sets the posting flag of the transaction.
Result<void> set_transaction_posted(Pool& pool, const std::string& company_id, std::int64_t id, bool posted);

// The name of a company; nullopt when there is no row or the name is NULL.
Result<std::optional<std::string>> company_name(Pool& pool, const std::string& company_id);

// ---- number-sequence control ----

struct TransactionNumberSpan {
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    std::int64_t count = 0;
};
Result<TransactionNumberSpan> transaction_number_span(Pool& pool, const std::string& company_id);

// The runs of missing numbers strictly between the company's smallest and largest
// transaction number, lowest first, at most `limit` runs: (first missing, last missing).
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> transaction_number_gaps(Pool& pool,
                                                                                   const std::string& company_id,
                                                                                   std::int64_t limit);

// One invoice reference of one sales or purchase journal in a fiscal year, with the
// number of distinct transactions that carry it.
struct InvoiceRefRow {
    std::string journal_id;
    std::string journal_type;
    std::string invoice_ref;
    std::int64_t tx_count = 0;
};
// Ordered by journal id, then reference (byte order); blank references are left out.
Result<std::vector<InvoiceRefRow>> invoice_ref_rows(Pool& pool, const std::string& company_id,
                                                    std::int32_t fiscal_year);

}  // namespace vorandel::storage
