/*
 * Reverses a booking by posting its mirror image. book_storno_in checks that the source may be
 * reversed, loads it, builds the storno, books it through the journal gate and copies the line
 * tags. Unless the gate holds the storno, what depends on the source is then moved along through
 * follow_posted_storno_in. The functions work on the caller's connection and open no transaction
 * here, so undoing earlier steps after a failure is up to the caller.
 */
#include "vorandel/api/journal_maintenance/storno.hpp"

#include <chrono>

#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::journal_maintenance {

// Appends to `out` and keeps what it already holds. Amounts stay as they are, since swapping the
// side alone cancels the line: a debit of 100 becomes a credit of 100.
void build_storno_lines(const std::vector<TransactionLine>& lines, const Date& reversal_date,
                        std::vector<TransactionLine>& out) {
    out.reserve(out.size() + lines.size());
    for (const auto& line : lines) {
        TransactionLine reversed = line;
        reversed.effective_date = reversal_date;
        reversed.description = std::string(kStornoPrefix) + line.description;
        reversed.debit_credit = line.debit_credit == DebitCredit::Debit ? DebitCredit::Credit : DebitCredit::Debit;
        out.push_back(std::move(reversed));
    }
}

std::string reversal_description(const std::optional<std::string>& reason, std::int64_t source_id) {
    // A reason of blanks only counts as none, but an accepted reason is used untrimmed.
    if (reason && !trim_unicode_space(*reason).empty()) return *reason;
    return "Storno van boeking #" + std::to_string(source_id);
}

Transaction build_reversal(const Transaction& source, const Date& date, const std::optional<std::string>& reason) {
    Transaction reversal;
    reversal.company_id = source.company_id;
    reversal.id = 0;
    reversal.journal_id = source.journal_id;
    reversal.description = reversal_description(reason, source.id);
    reversal.date = date;
    // Period and fiscal year follow the reversal date, not the source: a storno dated in March
    // lands in period 3 of that year, even when the source was booked in December before it.
    reversal.period_number = static_cast<std::uint8_t>(static_cast<unsigned>(date.month()));
    reversal.fiscal_year = static_cast<std::int32_t>(date.year());
    build_storno_lines(source.lines, date, reversal.lines);
    reversal.currency = source.currency;
    reversal.exchange_rate = source.exchange_rate;
    // This link is what follow_posted_storno_in looks up later to find the booking that was
    // reversed.
    reversal.reverses_id = source.id;
    return reversal;
}

Result<void> follow_posted_storno_in(SQLite::Database& db, const std::string& company_id, std::int64_t storno_id) {
    const auto reversed = storage::reversal_link_in(db, company_id, storno_id);
    if (!reversed) return std::unexpected(reversed.error());
    // A transaction without a link is no storno, so there is nothing to move and the call
    // succeeds.
    if (!reversed->reverses_id) return {};
    return storage::follow_booking_in(db, company_id, *reversed->reverses_id, storage::BookingFate::Reversed);
}

Result<journal::GateResult> book_storno_in(SQLite::Database& db, const std::string& company_id,
                                           std::int64_t source_id, const Date& date,
                                           const std::optional<std::string>& reason, Transaction& storno,
                                           std::vector<ApprovalNotice>& mail) {
    if (auto reversible = storage::ensure_reversible_in(db, company_id, source_id); !reversible) {
        return std::unexpected(reversible.error());
    }
    auto source = storage::SqliteJournalStore::fetch_transaction_in(db, company_id, source_id);
    if (!source) return std::unexpected(source.error());
    // The fetch has two ways to come up empty: an error above, or a successful read that found no
    // booking.
    if (!*source) return std::unexpected(CoreError::not_found("Transaction", std::to_string(source_id)));
    storno = build_reversal(**source, date, reason);
    storno.company_id = company_id;
    auto booked = journal::book_in(db, storno, journal::BookingPath::Reversal, mail);
    if (!booked) return booked;
    // Done for a held storno too, ahead of the lock test below.
    if (auto tagged = storage::copy_line_tags_to_storno_in(db, company_id, source_id, booked->number); !tagged) {
        return std::unexpected(tagged.error());
    }
    // What rests on the reversed booking follows it, or keeps it as it is, once the storno
    // is in the books: a storno held for a decision moves nothing until the decision posts
    // it (follow_posted_storno_in), and meanwhile what rests on the booking stays reserved
    // to it.
    if (!booked->approval.hard_locked) {
        if (auto followed = follow_posted_storno_in(db, company_id, booked->number); !followed) {
            return std::unexpected(followed.error());
        }
    }
    return booked;
}

}  // namespace vorandel::api::journal_maintenance
