// Store operations behind the maintenance of booked transactions and the
// number-sequence control.

#include "vorandel/storage/transaction_maintenance_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "columns.hpp"
#include "journal_rows.hpp"
#include "rests_on/rests_on.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {
namespace {


// ensure_reversible_in reads these columns by position, so their order matters: 0 is reverses_id,
// 1 is is_posted.
constexpr const char* kSelectSource =
    "SELECT reverses_id, is_posted FROM transactions WHERE company_id = ?1 AND id = ?2";
using queries::kCountReversals;
using queries::kReversalLink;
constexpr const char* kDeleteTransaction = "DELETE FROM transactions WHERE company_id = ?1 AND id = ?2";
// The placeholder numbers match the bind order in write_review_mark: the four mark fields first,
// then company and number.
constexpr const char* kSetReview =
    "UPDATE transactions SET review_status = ?1, review_note = ?2, reviewed_at = ?3, reviewed_by = ?4 "
    "WHERE company_id = ?5 AND id = ?6";
constexpr const char* kExists = "SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr const char* kDeleteDismissals = "DELETE FROM anomaly_dismissals WHERE company_id = ?1 AND transaction_id = ?2";
// Only requests still pending are touched, so a decision already taken keeps its status, time and
// reason. Requests that carry a pending_change_id are left alone.
constexpr const char* kCancelPending =
    "UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), "
    "decision_reason = ?3 WHERE company_id = ?1 AND transaction_id = ?2 AND status = 'pending' AND "
    "pending_change_id IS NULL";
// The company-wide form of kCancelPending. The reason is ?2 here, not ?3, because there is no
// transaction number to bind. Rows whose transaction_id is 0 or NULL fail the last condition and
// stay pending.
constexpr const char* kCancelPendingOfCompany =
    "UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), "
    "decision_reason = ?2 WHERE company_id = ?1 AND status = 'pending' AND pending_change_id IS NULL AND "
    "transaction_id <> 0";
constexpr const char* kDeletedReason = "auto: tx verwijderd";
// The flag comes first and the company second, so this text does not fit run_write, which binds
// the company as ?1.
constexpr const char* kSetPosted = "UPDATE transactions SET is_posted = ?1 WHERE company_id = ?2 AND id = ?3";
constexpr const char* kCompanyName = "SELECT name FROM companies WHERE id = ?1";
// An aggregate without GROUP BY yields one row even for a company with no transactions: both
// bounds are then NULL and the count is 0.
constexpr const char* kNumberSpan =
    "SELECT MIN(id) AS min_id, MAX(id) AS max_id, COUNT(*) AS cnt FROM transactions WHERE company_id = ?1";
// A gap starts behind each number whose successor is missing and runs to just before the next
// number in use. With 1, 2, 5, 6, 9 the rows are (3, 4) and (7, 8). The highest number is left
// out, since nothing follows it and the inner MIN would be NULL. Numbers missing below the lowest
// one are not reported.
constexpr const char* kNumberGaps =
    "SELECT (t.id + 1) AS gap_start, "
    "(SELECT MIN(n.id) FROM transactions n WHERE n.company_id = ?1 AND n.id > t.id) - 1 AS gap_end "
    "FROM transactions t WHERE t.company_id = ?1 "
    "AND t.id < (SELECT MAX(id) FROM transactions WHERE company_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = ?1 AND x.id = t.id + 1) "
    "ORDER BY gap_start LIMIT ?2";
using queries::kInvoiceRefs;
// ?1 company, ?2 storno, ?3 the booking it reverses: every tag of a reversed line onto the
// storno line of the same number.
constexpr const char* kCopyTagsToStorno =
    "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, value_id) "
    "SELECT tla.company_id, ?2, tla.line_nr, tla.dimension_id, tla.value_id FROM transaction_line_analysis tla "
    "JOIN transaction_lines l ON l.company_id = tla.company_id AND l.transaction_id = ?2 AND l.line_nr = tla.line_nr "
    "WHERE tla.company_id = ?1 AND tla.transaction_id = ?3";

// Cancels the booking's open approval requests, naming why.
void cancel_open_requests(SQLite::Database& db, const std::string& company_id, std::int64_t id, const char* reason) {
    // Finding no open request is not an error: the update then changes no rows. The statement runs
    // on the caller's connection, so it belongs to whatever transaction is open there.
    SQLite::Statement q(db, kCancelPending);
    columns::bind_text(q, 1, company_id);
    q.bind(2, static_cast<int64_t>(id));
    q.bind(3, reason);
    q.exec();
}

// Must stay equal to the start of the message that reversed_booking_refusal builds, because
// bulk_delete_refusal recognises that refusal by this text.
constexpr const char* kReversedKey = "error.transaction.reversed";

// Compares only the start of the message, because parameters may follow the key, as in
// "error.transaction.reversed|id=12". Errors other than a validation error never match.
bool is_refusal(const CoreError& e, std::string_view key) {
    const auto* v = e.get<error_case::Validation>();
    return v != nullptr && v->message.starts_with(key);
}

// Returns the number of rows changed, which is 0 when the company has no booking with this number.
// Writing the same mark again still counts as 1, since SQLite counts the rows matched by the WHERE
// clause, not the values that differ.
int write_review_mark(SQLite::Statement& q, const std::string& company_id, std::int64_t id, const ReviewMark& mark) {
    // Bulk marking runs the same statement once per booking. SQLite refuses new bindings on a
    // statement that has been stepped and not reset, and reset alone keeps the old values, so both
    // calls are needed.
    q.reset();
    q.clearBindings();
    columns::bind_text(q, 1, mark.status);
    columns::bind_opt_text(q, 2, mark.note);
    columns::bind_opt_text(q, 3, mark.reviewed_at);
    columns::bind_opt_text(q, 4, mark.reviewed_by);
    columns::bind_text(q, 5, company_id);
    q.bind(6, static_cast<int64_t>(id));
    return q.exec();
}

// For statements that take the company as ?1 and the transaction number as ?2 and nothing else.
// The row count is dropped, so a write that matches nothing is reported as success.
Result<void> run_write(Pool& pool, const char* sql, const std::string& company_id, std::int64_t id) {
    return with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, sql);
        columns::bind_text(q, 1, company_id);
        q.bind(2, static_cast<int64_t>(id));
        q.exec();
        return {};
    });
}

}  // namespace

// A booking that does not exist gives an empty link, the same answer as one that has no part in a
// reversal. Callers that must tell the two apart have to check for existence themselves.
Result<ReversalLink> reversal_link_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kReversalLink);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    ReversalLink link;
    if (!q->executeStep()) return link;
    // Column 0 is the booking that this one reverses, column 1 the storno that reverses this one.
    // NULL leaves the field unset.
    if (!q->getColumn(0).isNull()) link.reverses_id = q->getColumn(0).getInt64();
    if (!q->getColumn(1).isNull()) link.storno_id = q->getColumn(1).getInt64();
    return link;
}

// Puts the linked numbers behind the key as parameters: booking 12 reversed by 15 gives
// "error.transaction.reversed|id=12&storno_id=15". A part that is not set is left out.
CoreError reversed_booking_refusal(std::int64_t id, const ReversalLink& link) {
    std::string message = "error.transaction.reversed|id=" + std::to_string(id);
    if (link.storno_id) message += "&storno_id=" + std::to_string(*link.storno_id);
    if (link.reverses_id) message += "&reverses_id=" + std::to_string(*link.reverses_id);
    return CoreError::validation(std::move(message));
}

// Refuses both sides of a reversal, the reversed booking as well as its storno.
// ensure_deletable_in is the milder check.
Result<void> ensure_not_reversed_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    auto link = reversal_link_in(db, company_id, id);
    if (!link) return std::unexpected(link.error());
    if (link->storno_id || link->reverses_id) return fail(reversed_booking_refusal(id, *link));
    return {};
}

// Refuses only a booking that has a storno. The storno itself passes, so a reversal can be undone
// by deleting the storno, after which the original is no longer held by this check.
Result<void> ensure_deletable_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    auto link = reversal_link_in(db, company_id, id);
    if (!link) return std::unexpected(link.error());
    if (link->storno_id) return fail(reversed_booking_refusal(id, *link));
    return {};
}

// The order of the checks decides which refusal the caller sees: not found, then being a reversal
// itself, then not posted, and last already reversed. An unposted storno is therefore refused as a
// reversal.
Result<void> ensure_reversible_in(SQLite::Database& db, const std::string& company_id, std::int64_t source_id) {
    {
        SQLite::Statement source(db, kSelectSource);
        columns::bind_text(source, 1, company_id);
        source.bind(2, static_cast<int64_t>(source_id));
        if (!source.executeStep()) return fail(CoreError::not_found("Transaction", std::to_string(source_id)));
        if (!source.getColumn(0).isNull()) return fail(CoreError::validation("error.cannot_reverse_reversal"));
        if (source.getColumn(1).getInt() == 0) return fail(CoreError::validation("error.cannot_reverse_unposted"));
    }
    // The source statement has gone out of scope by now, so its unfinished read does not stay open
    // during the count.
    SQLite::Statement count(db, kCountReversals);
    columns::bind_text(count, 1, company_id);
    count.bind(2, static_cast<int64_t>(source_id));
    count.executeStep();
    if (count.getColumn(0).getInt64() > 0) return fail(CoreError::validation("error.already_reversed"));
    return {};
}

Result<void> copy_line_tags_to_storno_in(SQLite::Database& db, const std::string& company_id, std::int64_t source_id,
                                        std::int64_t storno_id) {
    SQLite::Statement q(db, kCopyTagsToStorno);
    columns::bind_text(q, 1, company_id);
    q.bind(2, static_cast<int64_t>(storno_id));
    q.bind(3, static_cast<int64_t>(source_id));
    q.exec();
    return {};
}

// Begins no transaction of its own. The dependents are changed before the booking is deleted and
// its requests are cancelled, so the caller needs a transaction around the call for a failure
// halfway to leave nothing behind.
Result<void> delete_transaction_checked_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    auto place = stored_booking_place(db, company_id, id);
    if (!place) return std::unexpected(place.error());
    // Two levels of failure: the result itself holds a storage error, while an empty optional
    // inside it means there is no such booking.
    if (!*place) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    // Closed books stay as they are: the booking's period (its opening, period 0, by the
    // year's own close) and every year a standing close carried.
    if (auto open = ensure_booking_place_open_in(db, company_id, (*place)->date, (*place)->fiscal_year,
                                                 (*place)->period_number);
        !open) {
        return open;
    }
    // Judged before follow_booking_in, so a reversed booking is refused while what rests on it is
    // still untouched.
    if (auto deletable = ensure_deletable_in(db, company_id, id); !deletable) return deletable;
    // What rests on the booking follows it, or keeps it.
    if (auto followed = follow_booking_in(db, company_id, id, BookingFate::Deleted); !followed) return followed;
    // The row count needs no check, as the lookup at the top has already found the booking.
    SQLite::Statement del(db, kDeleteTransaction);
    columns::bind_text(del, 1, company_id);
    del.bind(2, static_cast<int64_t>(id));
    del.exec();
    // Its open approval requests go with it: nobody is left asked to decide on it.
    cancel_open_requests(db, company_id, id, kDeletedReason);
    return {};
}

// Turns a refusal that concerns one booking into the reason shown for that item. An empty result
// means the error is none of the known refusals, so the caller has to treat it as a failure of
// another kind.
std::optional<std::string> bulk_delete_refusal(const CoreError& error) {
    if (error.is<error_case::NotFound>()) return "not_found";
    // A closed period keeps its full text, whereas the validation refusals below are cut down to
    // their bare key without parameters.
    if (error.is<error_case::PeriodClosed>()) return error.to_string();
    if (is_refusal(error, kReversedKey)) return kReversedKey;
    // A margin good's booking, which stays while the good names it (judged with the rest
    // of what rests on a booking).
    if (is_refusal(error, rests_on::kMarginGoodRefusal)) return rests_on::kMarginGoodRefusal;
    // A storno whose delete would let its booking stand again beside a booking made since.
    for (const char* again : {rests_on::kBankLineBookedAgainRefusal, rests_on::kDraftBookedAgainRefusal,
                              rests_on::kDepreciationBookedAgainRefusal, rests_on::kRevaluationBookedAgainRefusal}) {
        if (is_refusal(error, again)) return again;
    }
    if (is_refusal(error, kYearEndCloseBookingKey)) return std::string(kYearEndCloseBookingKey);
    return std::nullopt;
}

// True when a booking was marked, false when the company has none with this number.
Result<bool> set_review_mark(Pool& pool, const std::string& company_id, std::int64_t id, const ReviewMark& mark) {
    return with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, kSetReview);
        return write_review_mark(q, company_id, id, mark) > 0;
    });
}

// The outcomes stand in the order of ids, one for each, so a caller can pair them by index. A
// number without a booking does not stop the run: for ids 4, 99, 7 with 99 unknown, the result is
// empty, "not_found", empty. A number given twice is written twice and succeeds both times.
Result<std::vector<BulkOutcome>> bulk_set_review_mark(Pool& pool, const std::string& company_id,
                                                      const std::vector<std::int64_t>& ids, const ReviewMark& mark) {
    return with_transaction<std::vector<BulkOutcome>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<BulkOutcome>> {
            // Prepared once outside the loop; write_review_mark resets it for each booking.
            SQLite::Statement q(db, kSetReview);
            std::vector<BulkOutcome> out;
            out.reserve(ids.size());
            for (const std::int64_t id : ids) {
                if (write_review_mark(q, company_id, id, mark) > 0) {
                    // No reason means the mark was written.
                    out.emplace_back(std::nullopt);
                } else {
                    out.emplace_back("not_found");
                }
            }
            return out;
        });
}

// An empty optional means the booking does not exist. A booking that was never reviewed still
// gives a mark, with status "open" when the column is NULL.
Result<std::optional<StoredReviewMark>> fetch_review_mark(Pool& pool, const std::string& company_id, std::int64_t id) {
    return with_connection<std::optional<StoredReviewMark>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<StoredReviewMark>> {
            // The LEFT JOIN keeps the booking in the result when reviewed_by is NULL or matches no
            // user; an inner join would make it look missing.
            SQLite::Statement q(db,
                                "SELECT t.review_status, t.review_note, t.reviewed_at, t.reviewed_by, u.display_name, "
                                "u.username FROM transactions t LEFT JOIN users u ON u.id = t.reviewed_by "
                                "WHERE t.company_id = ?1 AND t.id = ?2");
            columns::bind_text(q, 1, company_id);
            q.bind(2, static_cast<int64_t>(id));
            if (!q.executeStep()) return std::optional<StoredReviewMark>{};
            // NULL becomes an empty optional, while an empty text stays a value.
            const auto text = [&](int column) -> std::optional<std::string> {
                const SQLite::Column c = q.getColumn(column);
                return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
            };
            StoredReviewMark stored;
            stored.mark.status = text(0).value_or("open");
            stored.mark.note = text(1);
            stored.mark.reviewed_at = text(2);
            stored.mark.reviewed_by = text(3);
            // The first column that is not NULL names the reviewer: display name, then username,
            // then the raw reviewed_by value. The last one still gives a name when the user row is
            // gone. With all three NULL, reviewer_name is left as it was constructed.
            for (int column : {4, 5, 3}) {
                if (auto name = text(column)) {
                    stored.reviewer_name = std::move(name);
                    break;
                }
            }
            return stored;
        });
}

// Ascending, each year once, and an empty list for a company without transactions.
Result<std::vector<std::int64_t>> transaction_fiscal_years(Pool& pool, const std::string& company_id) {
    return with_connection<std::vector<std::int64_t>>(pool, [&](SQLite::Database& db) -> Result<std::vector<std::int64_t>> {
        SQLite::Statement q(db, "SELECT DISTINCT fiscal_year FROM transactions WHERE company_id = ?1 ORDER BY fiscal_year");
        columns::bind_text(q, 1, company_id);
        std::vector<std::int64_t> years;
        while (q.executeStep()) years.push_back(q.getColumn(0).getInt64());
        return years;
    });
}

Result<bool> transaction_exists(Pool& pool, const std::string& company_id, std::int64_t id) {
    return with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, kExists);
        columns::bind_text(q, 1, company_id);
        q.bind(2, static_cast<int64_t>(id));
        return q.executeStep();
    });
}

// Succeeds as well when the booking has no dismissals.
Result<void> delete_anomaly_dismissals(Pool& pool, const std::string& company_id, std::int64_t id) {
    return run_write(pool, kDeleteDismissals, company_id, id);
}

Result<void> cancel_pending_approval_requests(Pool& pool, const std::string& company_id, std::int64_t id) {
    return with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Same cancellation as on delete, but with a reason that names a change instead of a
        // removal.
        cancel_open_requests(db, company_id, id, "auto: tx gewijzigd");
        return {};
    });
}

// Works on a connection the caller already holds, so it can share the caller's transaction. It
// returns no result, so a failing statement reaches the caller as an exception.
void cancel_booking_requests_of_company_on(SQLite::Database& db, const std::string& company_id) {
    SQLite::Statement q(db, kCancelPendingOfCompany);
    columns::bind_text(q, 1, company_id);
    q.bind(2, kDeletedReason);
    q.exec();
}

// Writes the flag alone: neither the period nor a reversal is looked at here, and a number that
// matches no booking also counts as success.
Result<void> set_transaction_posted(Pool& pool, const std::string& company_id, std::int64_t id, bool posted) {
    return with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, kSetPosted);
        q.bind(1, posted ? 1 : 0);
        columns::bind_text(q, 2, company_id);
        q.bind(3, static_cast<int64_t>(id));
        q.exec();
        return {};
    });
}

Result<std::optional<std::string>> company_name(Pool& pool, const std::string& company_id) {
    return with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, kCompanyName);
            columns::bind_text(q, 1, company_id);
            // No row means the company is unknown, which is an empty result and not an error.
            if (!q.executeStep()) return std::optional<std::string>{};
            return columns::tolerant_text(q, "name");
        });
}

Result<TransactionNumberSpan> transaction_number_span(Pool& pool, const std::string& company_id) {
    return with_connection<TransactionNumberSpan>(pool, [&](SQLite::Database& db) -> Result<TransactionNumberSpan> {
        SQLite::Statement q(db, kNumberSpan);
        columns::bind_text(q, 1, company_id);
        TransactionNumberSpan span;
        if (!q.executeStep()) return span;
        // The bounds are NULL for a company without transactions, so they are read by the tolerant
        // helper, while COUNT is never NULL and a failure to read it is passed on as an error.
        span.min = columns::tolerant_int64(q, "min_id");
        span.max = columns::tolerant_int64(q, "max_id");
        auto count = columns::int64(q, "cnt");
        if (!count) return std::unexpected(count.error());
        span.count = *count;
        return span;
    });
}

// Each pair holds the first and last missing number, both included, in ascending order; a single
// missing number 8 gives (8, 8). At most limit pairs are returned, and SQLite takes a negative
// limit as no limit at all.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> transaction_number_gaps(Pool& pool,
                                                                                   const std::string& company_id,
                                                                                   std::int64_t limit) {
    using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
    return with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        SQLite::Statement q(db, kNumberGaps);
        columns::bind_text(q, 1, company_id);
        q.bind(2, static_cast<int64_t>(limit));
        Rows rows;
        while (q.executeStep()) {
            auto start = columns::int64(q, "gap_start");
            if (!start) return std::unexpected(start.error());
            auto end = columns::int64(q, "gap_end");
            if (!end) return std::unexpected(end.error());
            rows.emplace_back(*start, *end);
        }
        return rows;
    });
}

// One unreadable column fails the whole call, so a caller never works with a partial list.
Result<std::vector<InvoiceRefRow>> invoice_ref_rows(Pool& pool, const std::string& company_id,
                                                    std::int32_t fiscal_year) {
    return with_connection<std::vector<InvoiceRefRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<InvoiceRefRow>> {
            SQLite::Statement q(db, kInvoiceRefs);
            columns::bind_text(q, 1, company_id);
            q.bind(2, static_cast<int>(fiscal_year));
            std::vector<InvoiceRefRow> rows;
            while (q.executeStep()) {
                InvoiceRefRow row;
                auto journal_id = columns::text(q, "journal_id");
                if (!journal_id) return std::unexpected(journal_id.error());
                auto journal_type = columns::text(q, "journal_type");
                if (!journal_type) return std::unexpected(journal_type.error());
                auto ref = columns::text(q, "invoice_ref");
                if (!ref) return std::unexpected(ref.error());
                auto count = columns::int64(q, "tx_cnt");
                if (!count) return std::unexpected(count.error());
                // The texts are moved only after every column has been read and checked.
                row.journal_id = std::move(*journal_id);
                row.journal_type = std::move(*journal_type);
                row.invoice_ref = std::move(*ref);
                row.tx_count = *count;
                rows.push_back(std::move(row));
            }
            return rows;
        });
}

}  // namespace vorandel::storage
