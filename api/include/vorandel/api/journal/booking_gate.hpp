#pragma once
// The booking gate: the one road by which a booking enters or changes the books.
//
// Every path that stores a booking (the table in booking_gate.cpp lists them all) hands
// the transaction to the gate, inside one write, and the gate runs the same steps in the
// same order for each of them:
//
//   1. Period. The fiscal period whose start and end dates hold the booking's date is the
//      booking's period. A year or period the path was given (from a request body, an
//      audit file, a generated booking) must be that period, else the booking is refused
//      with Validation "error.period_mismatch|fiscal_year=<y>&period_number=<p>" naming
//      the period that holds the date; period 0, the opening balance, needs only the year
//      to agree. A path that derives the period from the date gets it filled in. When no
//      period of the company holds the date, the company's start month places it (for a
//      calendar-year company the calendar year and month) where that year's periods will
//      hold it; a year that can never have periods refuses it as it refuses its periods
//      (Validation "error.period.invalid_year"), and a year whose periods are laid out
//      otherwise, none of them holding the date, refuses it with Validation
//      "error.period.no_period_holds_date|date=<d>&fiscal_year=<y>". Every date lies in
//      one fiscal year: a year without periods that the start month places a date in must
//      meet the laid-out years before and after it, as a year laid out must; a neighbour
//      laid out by another start month that holds nothing gives way, any other refuses
//      the booking with Validation "error.period.gap_between_years|..." or
//      "error.period.years_overlap|fiscal_year=<y>&other_fiscal_year=<o>&start_date=<d>
//      &end_date=<d>", naming the days between.
//   2. Closed books. A standing year-end close carried every year before its own: a date
//      before the first day of the latest year whose close stands refuses the booking on
//      every path, PeriodClosed naming that year and period 0 (the reopen is the way).
//      Period 0 is the year's opening, which no VAT return covers and no period close
//      closes: every booking in it (typed, imported, changed, the close's opening, the
//      capital correction) is judged by period 0 alone, closed once the year's own
//      year-end close stands (PeriodClosed naming period 0), never by the closed period
//      that holds its date. Any other booking is refused by a closed period that holds its
//      date, or the closed period it names: PeriodClosed (status 403,
//      "error.period_closed"). The year-end close's closing booking, which its table row
//      names, lands in the year the close closes, whose periods the close itself closes,
//      so a closed period of that year does not refuse it (an office may have closed them
//      one by one after each VAT return). A year holds one opening: a booking in period 0
//      of a year whose opening stands, other than that opening itself, with a line on the
//      item of an invoice an earlier year holds, is refused with Validation
//      "error.period.second_opening|fiscal_year=..&invoice_ref=..&relation_id=..&account_id=..
//      &transaction_id=<the opening>". An opening that a path stores as several bookings
//      (an audit file's openingBalance and its other bookings of period 0, such as those
//      that carry its items in other currencies) is one opening: a booking of it is judged
//      against an opening other than its own bookings.
//   3. Content. Where the booking settles a receivable or payable held in a foreign
//      currency (brings what is left in that currency to nothing), the euros left on the
//      item are added to it as its exchange result (currency/settlement.hpp), on paths
//      whose table row says they settle. Then validation, of the generated lines too: the
//      lines balance, no amount is negative or out of range, every line names an account;
//      the journal and every line account exist in the company (the row writer checks
//      them in this same write). Anything wrong refuses the booking as a whole.
//   4. The write: the booking under a new number (or, for a change, in place of the
//      stored one).
//   5. Approval. The company's approval rules judge the booking in the same write: one
//      request per matching rule, and a booking that a hard rule matches is stored
//      unposted. A path that generates a booking from the books themselves or imports a
//      whole audit file is exempt where its design says so; the table says which.
//   6. Exchange results. The receivables and payables the booking's lines name (before
//      and after a change) are judged afresh, and a result no settlement calls for any
//      more is taken back, the one an item now calls for booked (exchange_results.hpp),
//      on paths whose table row says so; on the revaluation's path those of them that a
//      booking after its period names, the only ones it can change. A delete of a booking
//      does the same for the items its lines named.
//
// Everything happens on the writer connection inside one write, so a period closed or a
// rule added meanwhile is seen, and a refusal at any step leaves nothing behind. Approver
// mails go out after the commit.
//
// Paths that store no booking themselves: the OCR extraction and the mobile receipt
// capture answer a proposal, and the trial-balance workbook answers proposed opening
// entries; their proposals come back through the manual booking or the entry import.
// A margin good's write-off books nothing.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/approvals.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::journal {

// Every path into the books.
enum class BookingPath : std::uint8_t {
    Manual,             // POST /journals/book
    BatchRow,           // POST /journals/book-batch, one row
    QuickBooking,       // POST /transactions/quick-book
    EntryImport,        // POST /journals/import-entries, one entry
    Update,             // PUT /transactions/update
    Reversal,           // POST /transactions/reverse
    RecurringRun,       // POST /templates/run-recurring and the hourly recurring loop
    TemplateRun,        // POST /templates/run-one
    BankBooking,        // POST /bank/book: staged lines, matched by hand or by bank rules
    IntegrationDraft,   // drafts of payments, webshops and payroll, confirmed or booked by the sync
    MarginPurchase,     // POST /margin/goods with auto_book
    MarginSale,         // POST /margin/goods/sell
    Depreciation,       // POST /annual-report/fixed-assets/post-depreciation
    Revaluation,        // POST /currency/revalue/apply
    YearEndClose,       // POST /yearend/{year}/close: the closing booking of the year
    AuditFileImport,    // POST /xaf/import: XAF and CLAIR files
    CapitalCorrection,  // POST /annual-report/capital-mutations/book-correction
    InventoryMutation,  // POST /annual-report/capital-mutations/book-voorraadmutation
    DemoSeed,           // POST /demo/seed
    BulkEdit,           // POST /bulk-edit/apply: lines of stored bookings moved to another account
    ExchangeResult,     // an item's exchange result booked of its own after a write that changed the item
    YearEndOpening,     // POST /yearend/{year}/close: the opening booking of the next year
};

// Where a path's fiscal year and period come from (step 1).
enum class PeriodFrom : std::uint8_t {
    Sent,      // year and period given: they must name the period that holds the date
    YearSent,  // the year given (0: none given), the period taken from the date: a given year must agree
    Date,      // both taken from the date
    Stored,    // a change to stored bookings: the periods they sit in
};

// What the approval rules do with a path's bookings (step 5).
enum class ApprovalStep : std::uint8_t {
    Asked,       // the rules judge the new booking
    AskedAgain,  // a changed booking: open requests cancelled, earlier decisions set aside, judged afresh
    Exempt,      // generated or imported as a whole; its design asks no approval
    Unchanged,   // the change touches neither journal nor amounts, the only things rules judge
};

// Whether a path's bookings carry the exchange result of the foreign-currency items they
// settle (step 3), and whether the items they name are judged afresh once they are
// written (step 6).
enum class Settles : std::uint8_t {
    Yes,     // the results of what it settles, and its items judged afresh
    Judged,  // no results of its own; its items judged afresh
    Later,   // no results of its own; its items judged afresh where a booking after its period names them
    No,      // neither
};

// Which closed periods refuse a path's bookings (step 2).
enum class ClosedPeriods : std::uint8_t {
    Refuse,         // every closed period that holds the date or that the booking names
    OwnYearPasses,  // none of the booking's own fiscal year: the year the close closes
    OpeningOfYear,  // its own period 0 only, closed once the year's own year-end close stands
                    // (the close's opening booking, the capital correction)
};

struct BookingPathRule {
    BookingPath path;
    std::string_view name;
    PeriodFrom period;
    ApprovalStep approval;
    std::string_view why;  // the reason, where the approval step is not Asked
    Settles settles = Settles::Yes;
    ClosedPeriods closed = ClosedPeriods::Refuse;
};

// The table of every path, in the order of BookingPath.
std::span<const BookingPathRule> booking_paths();
const BookingPathRule& booking_path_rule(BookingPath path);

struct GateResult {
    std::int64_t number = 0;
    CreateResult approval;
};

// Steps 1 to 5 for a new booking, on `db` inside the caller's write (its other statements
// land or fail with the booking). The transaction's fiscal_year and period_number are set
// to those stored. Approver mails for after the commit are added to `mail`; the caller
// sends them with notify_approvers once its write has committed. `mark`, when given, records
// what the path knows of the stored booking's lines (the revaluation's record of the items
// it valued) once it is stored and before the items it names are judged, so that the
// judgement counts the booking's own lines as what they are.
// `same_opening`, for a booking of period 0 that is part of an opening stored as several
// bookings, names those of them already stored (step 2 judges them as one opening).
using MarkBooked = std::function<void(SQLite::Database&, std::int64_t number)>;
Result<GateResult> book_in(SQLite::Database& db, Transaction& transaction, BookingPath path,
                           std::vector<ApprovalNotice>& mail, const MarkBooked& mark = {},
                           std::span<const std::int64_t> same_opening = {});

// book_in in a write of its own, then the approver mails.
Result<GateResult> book(const AppState& state, Transaction& transaction, BookingPath path);

// A stored booking (company_id and id name it) replaced by `transaction`: the booking must
// exist (NotFound "Transaction"), sit in open periods and take no part in a reversal
// (Validation "error.transaction.reversed|...", answered 409), then steps 1 to 5 for its
// new content, written in place of the stored one. The analysis tags of the lines that did
// not stay the same line are removed with it and, when asked, handed back in `dropped_tags`.
// A booking a decision had left unposted takes back, once the change lets it stand or wait
// again, what followed it away at the decision (a staged line, a draft, a margin good), or
// the change is refused naming the record and the booking that holds it now (Validation
// "error.transaction.taken_meanwhile|...", answered 409).
Result<CreateResult> replace_in(SQLite::Database& db, Transaction& transaction, BookingPath path,
                                std::vector<ApprovalNotice>& mail,
                                std::vector<storage::LineTag>* dropped_tags = nullptr);
Result<CreateResult> replace(const AppState& state, Transaction& transaction, BookingPath path,
                             std::vector<storage::LineTag>* dropped_tags = nullptr);

// A held booking that a decision has just posted (on `db`, inside the decision's write):
// its lines now count on their items, so its exchange results are computed again against
// the items as they now stand and, where they differ from those it was stored with, put
// in their place (validated as in step 3), and its items are judged afresh (step 6). A
// held booking counts on no item (it may have been stored before another payment, a
// revaluation or a change of the item), which is why what it settles is decided when it
// is posted. NotFound "Transaction" when it does not exist.
Result<void> settle_posted_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// A stored booking deleted (storage::delete_transaction_checked_in: the same checks and
// refusals), and the items its lines named judged afresh (step 6), on `db` inside the
// caller's write.
Result<void> delete_in(SQLite::Database& db, const std::string& company_id, std::int64_t id);
// delete_in in a write of its own.
Result<void> delete_booking(const AppState& state, const std::string& company_id, std::int64_t id);
// Every id deleted in order within one write, as delete_in; an id the delete refuses is
// answered with storage::bulk_delete_refusal and the others are deleted. The items of all
// deleted bookings are judged afresh once, at the end; any other failure undoes the whole
// request.
Result<std::vector<storage::BulkOutcome>> delete_bookings(const AppState& state, const std::string& company_id,
                                                          const std::vector<std::int64_t>& ids);

// For a path that changes stored bookings row by row (bulk edit), on `db` inside its write:
// the booking must sit in open books (step 2 for its stored date, year and period: its
// opening by the year's own close, a date before a standing close's year, the periods that
// hold its date and the one it names); PeriodClosed otherwise, NotFound "Transaction" when
// it does not exist.
Result<void> ensure_stored_booking_open(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// Step 3's reference check for accounts a change puts on stored lines: Validation
// "error.account_not_found|account_id=<id>" for the first the company does not have.
Result<void> ensure_accounts_exist(SQLite::Database& db, const std::string& company_id,
                                   const std::vector<std::string>& account_ids);

}  // namespace vorandel::api::journal
