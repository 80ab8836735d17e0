// Closing and reopening a fiscal year, and the overview of every year.

#include "vorandel/api/yearend/yearend.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/yearend/yearend_queries.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::yearend {
namespace {

// Stored dates carry a four-digit year.
bool writable_year(std::int64_t year) { return year >= 1 && year <= 9999; }

// The text is a message key followed by its parameters, for example
// "error.invalid_date|year=10000&month=1&day=1". The year is 64 bits wide so that callers can pass
// the year after the one they close.
CoreError invalid_date(std::int64_t year, unsigned month, unsigned day) {
    return CoreError::validation("error.invalid_date|year=" + std::to_string(year) + "&month=" + std::to_string(month) +
                                 "&day=" + std::to_string(day));
}

// Gives a sum that is out of range the same validation error wherever lines are totalled, so that
// callers can hand it straight on.
Result<Decimal> checked_add(const Decimal& a, const Decimal& b) {
    auto sum = a.add(b);
    if (!sum) return fail(CoreError::validation("error.amount_out_of_range"));
    return *sum;
}

// Whether booking `id` still exists in fiscal year `year`.
bool booking_exists(SQLite::Database& db, const std::string& company_id, std::int64_t id, std::int32_t year) {
    // The year is part of the test: a booking that now lies in another fiscal year counts as gone,
    // and neither the close nor the reopen will treat it as its own.
    SQLite::Statement q(db, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND id = ?2 AND fiscal_year = ?3");
    q.bind(1, company_id);
    q.bind(2, id);
    q.bind(3, year);
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
}

// Records which bookings a close generated, as JSON such as {"closing_id":412,"opening_id":null}.
// A rerun of the close and the reopen find their bookings through these ids and not by description
// or journal, so bookings entered by hand are not mistaken for generated ones.
Result<void> write_marker(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                          std::int64_t closing_id, std::optional<std::int64_t> opening_id) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["closing_id"] = closing_id;
    // The key is written as null when no opening booking belongs to the close.
    value["opening_id"] = opening_id ? nlohmann::ordered_json(*opening_id) : nlohmann::ordered_json(nullptr);
    return storage::write_mark_in(db, company_id, generated_marker_key(year), value.dump());
}

// Credit minus debit of the year's posted profit-and-loss lines, leaving out booking
// `except_id`. An amount text that is no decimal adds nothing.
Result<Decimal> profit_and_loss_result(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                       std::int64_t except_id) {
    // Callers pass the close's own booking as `except_id`, so that a rerun computes the result the
    // year had before it was closed. They pass -1 when there is none to leave out.
    SQLite::Statement q(db, queries::kProfitLossLines);
    q.bind(1, company_id);
    q.bind(2, year);
    q.bind(3, except_id);
    Decimal debit;
    Decimal credit;
    while (q.executeStep()) {
        const std::string side = q.getColumn(0).getString();
        const auto amount = Decimal::parse(q.getColumn(1).getString());
        if (!amount) continue;
        if (side == "Debit") {
            auto sum = checked_add(debit, *amount);
            if (!sum) return sum;
            debit = *sum;
        } else if (side == "Credit") {
            auto sum = checked_add(credit, *amount);
            if (!sum) return sum;
            credit = *sum;
        }
    }
    // Revenue of 1000 in credit and costs of 700 in debit give 300, a profit; a loss comes out
    // negative. closing_booking chooses its sides by this sign.
    auto result = credit.sub(debit);
    if (!result) return fail(CoreError::validation("error.amount_out_of_range"));
    return *result;
}

// The amount is expected without a sign, since the side carries it; the callers pass absolute
// values. Fields not set here keep their defaults.
TransactionLine make_line(std::int64_t nr, std::string account, DebitCredit side, Decimal amount,
                          std::string description, const Date& date) {
    TransactionLine line;
    line.line_nr = nr;
    line.account_id = std::move(account);
    line.debit_credit = side;
    line.amount = amount;
    line.description = std::move(description);
    line.effective_date = date;
    return line;
}

// The closing booking of `year`, dated on the year's last day (`last_day`, in its period 12).
Transaction closing_booking(const std::string& company_id, std::int32_t year, const Date& last_day,
                            const std::string& memo_journal, const std::string& result_account,
                            const std::string& capital_account, const Decimal& result) {
    // Built from its arguments alone, without touching the database, so close_year can build it
    // again on a rerun and compare it with what is stored.
    const std::string y = std::to_string(year);
    Transaction t;
    t.company_id = company_id;
    t.journal_id = memo_journal;
    t.description = "Year-end closing " + y + " - result to equity";
    t.period_number = 12;
    t.fiscal_year = year;
    t.date = last_day;
    // A profit of 300 debits the result account and credits capital with 300; a loss of -120
    // debits capital and credits the result account with 120. Zero takes the first branch and
    // still gives two lines, so a year without a result gets a closing booking as well.
    if (!result.is_negative()) {
        t.lines.push_back(make_line(1, result_account, DebitCredit::Debit, result, "Result " + y, t.date));
        t.lines.push_back(
            make_line(2, capital_account, DebitCredit::Credit, result, "Result " + y + " to equity", t.date));
    } else {
        const Decimal loss = result.abs();
        t.lines.push_back(make_line(1, capital_account, DebitCredit::Debit, loss, "Loss " + y, t.date));
        t.lines.push_back(make_line(2, result_account, DebitCredit::Credit, loss, "Loss " + y + " to equity", t.date));
    }
    return t;
}

// Whether the stored booking `id` has exactly the lines of `expected` (account, side and
// amount by value, in line order).
bool stored_lines_match(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                        const Transaction& expected) {
    SQLite::Statement q(db,
                        "SELECT account_id, debit_credit, amount FROM transaction_lines "
                        "WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY line_nr");
    q.bind(1, company_id);
    q.bind(2, id);
    std::size_t i = 0;
    while (q.executeStep()) {
        // A stored line beyond the expected ones is a mismatch; the comparison after the loop
        // catches the opposite case, a booking with too few lines.
        if (i >= expected.lines.size()) return false;
        const auto& line = expected.lines[i++];
        // Parsed before comparing, so that the way the amount is written does not matter. A stored
        // amount that is no decimal counts as a mismatch.
        const auto amount = Decimal::parse(q.getColumn(2).getString());
        if (q.getColumn(0).getString() != line.account_id ||
            q.getColumn(1).getString() != (line.debit_credit == DebitCredit::Debit ? "Debit" : "Credit") || !amount ||
            *amount != line.amount) {
            return false;
        }
    }
    return i == expected.lines.size();
}

// The result the stored closing booking carries: its line on the result account, a debit
// being a profit; "unknown" without such a line.
std::string stored_result_text(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                               const std::string& result_account) {
    SQLite::Statement q(db,
                        "SELECT debit_credit, amount FROM transaction_lines WHERE company_id = ?1 AND "
                        "transaction_id = ?2 AND account_id = ?3 ORDER BY line_nr LIMIT 1");
    q.bind(1, company_id);
    q.bind(2, id);
    q.bind(3, result_account);
    if (!q.executeStep()) return "unknown";
    const std::string amount = q.getColumn(1).getString();
    // The sign follows that of the computed result, so the two values in the result_changed error
    // can be compared directly: a credit of 120 reads as -120.
    return q.getColumn(0).getString() == "Debit" ? amount : "-" + amount;
}

// The opening booking of year + 1, dated on that year's first day (`first_day`): one line
// per Balance account of `year` whose balance is at least 0.001 in absolute value, in byte
// order of account id. The closing booking's line on the result account is left out: that
// booking only moves the year's result to capital, and the opening carries the capital side.
Result<Transaction> opening_booking(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                    const Date& first_day, const std::string& opening_journal,
                                    std::int64_t closing_id, const std::string& result_account) {
    // The closing id and the result account go in together because one line of that booking is
    // left out, not the booking as a whole.
    SQLite::Statement q(db, queries::kBalanceLines);
    q.bind(1, company_id);
    q.bind(2, year);
    q.bind(3, closing_id);
    q.bind(4, result_account);
    // The fixed order gives the same balances the same line numbers each time.
    std::map<std::string, Decimal> balances;  // byte order of account id
    while (q.executeStep()) {
        const auto amount = Decimal::parse(std::string(trim_unicode_space(q.getColumn(2).getString())));
        // Taken before the amount is checked, so an account whose amounts are all unreadable gets
        // an entry of zero, which the threshold below drops again.
        Decimal& balance = balances[q.getColumn(0).getString()];
        if (!amount) continue;
        // Balances are debit-positive here, the reverse of profit_and_loss_result.
        auto next = q.getColumn(1).getString() == "Debit" ? balance.add(*amount) : balance.sub(*amount);
        if (!next) return fail(CoreError::validation("error.amount_out_of_range"));
        balance = *next;
    }
    const Date date = first_day;
    Transaction t;
    t.company_id = company_id;
    t.journal_id = opening_journal;
    t.description = "Opening balance " + std::to_string(year + 1);
    // Period 0 marks an opening: posted_opening looks for a posted booking in this period.
    t.period_number = 0;
    t.fiscal_year = year + 1;
    t.date = date;
    const auto threshold = *Decimal::parse("0.001");
    std::int64_t nr = 1;
    for (const auto& [account, balance] : balances) {
        // A balance of 0.0004 is dropped and one of 0.001 is kept; -250 becomes a credit of 250.
        // When every account falls below the limit the booking has no lines, and close_year then
        // stores none.
        if (balance.abs() < threshold) continue;
        t.lines.push_back(make_line(nr++, account, balance.is_negative() ? DebitCredit::Credit : DebitCredit::Debit,
                                    balance.abs(), "Opening balance", date));
    }
    return t;
}

// A generated booking passes the booking gate like any other, on the close's write: the
// closing booking on the close's own path, which the closed periods of the year it closes
// do not refuse, the opening booking on the path of the next year's opening, which only a
// standing close of that year refuses.
Result<std::int64_t> store_validated(SQLite::Database& db, Transaction t, journal::BookingPath path) {
    // The number returned is the id that close_year writes into the marker and booking_exists
    // looks up later. A refusal by the gate is passed on unchanged and ends the close.
    std::vector<ApprovalNotice> no_mail;  // exempt from approval: nobody is mailed
    auto booked = journal::book_in(db, t, path, no_mail);
    if (!booked) return std::unexpected(booked.error());
    return booked->number;
}

// Counts single periods, so one month closed by close_period is enough to make it positive.
// reopen_year asks it about the next year and about the year itself.
std::int64_t count_closed(SQLite::Database& db, const std::string& company_id, std::int32_t year) {
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 "
                        "AND status = 'Closed'");
    q.bind(1, company_id);
    q.bind(2, year);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Lines go before the header, so that no line is left pointing at a booking that is gone. Nothing
// is checked here: the caller must have asked ensure_deletable_in first and must run this inside
// its transaction.
void delete_booking(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    SQLite::Statement lines(db, "DELETE FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2");
    lines.bind(1, company_id);
    lines.bind(2, id);
    lines.exec();
    SQLite::Statement header(db, "DELETE FROM transactions WHERE company_id = ?1 AND id = ?2");
    header.bind(1, company_id);
    header.bind(2, id);
    header.exec();
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Finds the booking that carries a year's opening balances: posted, in period 0 and not marked as
// a capital correction. Of several, the lowest id is returned. An unposted booking in period 0
// does not count as an opening.
std::optional<std::int64_t> posted_opening(SQLite::Database& db, const std::string& company_id, std::int32_t year) {
    SQLite::Statement q(db,
                        "SELECT id FROM transactions t WHERE company_id = ?1 AND fiscal_year = ?2 AND "
                        "period_number = 0 AND is_posted = 1 AND NOT " +
                            storage::capital_correction_marked_sql("t") + " ORDER BY id LIMIT 1");
    q.bind(1, company_id);
    q.bind(2, year);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

// The key comes from the storage layer, so both layers read, write and drop the same mark.
std::string generated_marker_key(std::int32_t year) { return storage::year_end_marker_key(year); }

Result<bool> close_stands_in(SQLite::Database& db, const std::string& company_id, std::int32_t year) {
    return storage::year_end_close_stands_in(db, company_id, year);
}

// The opening of the year after `year` sums `year`'s lines alone, so without a close of the
// earlier year or an opening of `year` it would leave that year out. Only the latest such
// year is looked at: its own close was held to the same rule.
Result<std::optional<std::int32_t>> earlier_year_left_out(SQLite::Database& db, const std::string& company_id,
                                                          std::int32_t year) {
    // An opening in `year` already carries the balances of the years before it, so nothing can be
    // left out.
    if (posted_opening(db, company_id, year)) return std::nullopt;
    // With bookings in 2021 and 2022, none in 2023 and 2024 to be closed, this finds 2022. If 2022
    // has no standing close it is returned and the close of 2024 is refused; if it has one, 2021
    // is not looked at. INDEXED BY makes the statement fail when the index is missing or does not
    // fit, so the index and this query must change together.
    SQLite::Statement q(db,
                        "SELECT fiscal_year FROM transactions INDEXED BY idx_transactions_year_id WHERE "
                        "company_id = ?1 AND fiscal_year < ?2 AND is_posted = 1 ORDER BY fiscal_year DESC LIMIT 1");
    q.bind(1, company_id);
    q.bind(2, year);
    if (!q.executeStep()) return std::nullopt;
    const auto earlier = static_cast<std::int32_t>(q.getColumn(0).getInt64());
    auto closed = close_stands_in(db, company_id, earlier);
    if (!closed) return std::unexpected(closed.error());
    if (*closed) return std::nullopt;
    return earlier;
}

// Books the year's result to capital, closes its periods and carries the balances into the next
// year. It can be run again: bookings the marker names and that still exist are kept, and what is
// missing is added. The order of the steps matters, as the opening sums the balances after the
// closing booking, and the marker needs both ids.
Result<CloseOutcome> close_year(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                const CloseOptions& options) {
    // Settings are read through the pool before the write starts; accounts given in the options
    // take precedence over them.
    const std::string result_setting = storage::load_setting_or_default(pool, company_id, "result_account", "99998");
    const std::string capital_setting = storage::load_setting_or_default(pool, company_id, "capital_account", "99997");
    const std::string memo_journal = storage::load_setting_or_default(pool, company_id, "memo_journal", "MEMO");
    const std::string opening_journal = storage::load_setting_or_default(pool, company_id, "opening_journal", "BEGIN");
    const std::string result_account = options.result_account_id.value_or(result_setting);
    const std::string capital_account = options.capital_account_id.value_or(capital_setting);

    // Refused before anything is written, since the closing date could not be stored. It also
    // keeps year + 1 below from overflowing.
    if (!writable_year(year)) return fail(invalid_date(year, 12, 31));
    // Skipping concerns a new opening booking only; one from an earlier close stays and remains in
    // the marker.
    const bool wants_opening = !options.skip_opening_balance;

    // One close at a time per company: the whole close is one job of the single writer.
    return storage::with_transaction<CloseOutcome>(pool, [&](SQLite::Database& db) -> Result<CloseOutcome> {
        // Years close in order: an earlier year whose balances would be left out comes first.
        auto left_out = earlier_year_left_out(db, company_id, year);
        if (!left_out) return std::unexpected(left_out.error());
        if (*left_out) {
            return fail(CoreError::validation("error.yearend.earlier_year_open|fiscal_year=" +
                                              std::to_string(**left_out)));
        }
        auto marker = storage::year_end_marker_in(db, company_id, year);
        if (!marker) return std::unexpected(marker.error());
        // An id in the marker counts only while its booking still exists. An opening is taken over
        // only together with its closing; if the closing is gone, the opening left behind is
        // treated like any other the next year holds and is met by the posted_opening check below.
        const bool closing_exists = marker->closing_id && booking_exists(db, company_id, *marker->closing_id, year);
        const bool opening_exists =
            closing_exists && marker->opening_id && booking_exists(db, company_id, *marker->opening_id, year + 1);

        // On a rerun the stored closing booking is left out, so the figure is comparable with the
        // one that booking was made from.
        auto result = profit_and_loss_result(db, company_id, year, closing_exists ? *marker->closing_id : -1);
        if (!result) return std::unexpected(result.error());

        CloseOutcome out;
        out.year = year;
        out.net_result = *result;
        out.reused_memo = closing_exists;
        out.reused_opening = opening_exists;
        out.already_closed = closing_exists || opening_exists;

        // The year's periods are made complete before anything is booked in them; the
        // closing booking lies on the last day of its period 12.
        if (auto made = storage::ensure_fiscal_periods_in(db, company_id, year); !made) {
            return std::unexpected(made.error());
        }
        auto bounds = storage::fiscal_year_bounds_in(db, company_id, year);
        if (!bounds) return std::unexpected(bounds.error());
        if (!*bounds) return fail(invalid_date(year, 12, 31));
        // Built even when a closing exists, because it then serves as the measure for the stored
        // one.
        const Transaction closing = closing_booking(company_id, year, (*bounds)->last_day, memo_journal,
                                                    result_account, capital_account, *result);
        if (closing_exists) {
            // A rerun is refused when postings changed the result since, but also when the
            // accounts differ from those the stored booking used, as the lines are compared with
            // their accounts. If the result account is another one, the stored value reads
            // "unknown". The way out is reopen_year, which removes the old booking.
            if (!stored_lines_match(db, company_id, *marker->closing_id, closing)) {
                return fail(
                    CoreError::validation("error.yearend.result_changed|stored=" +
                                          stored_result_text(db, company_id, *marker->closing_id, result_account) +
                                          "&computed=" + result->to_string()));
            }
            out.result_booking_id = *marker->closing_id;
        } else {
            auto id = store_validated(db, closing, journal::BookingPath::YearEndClose);
            if (!id) return std::unexpected(id.error());
            out.result_booking_id = *id;
        }

        {
            // Covers all periods of the year, including any that ensure_fiscal_periods_in has just
            // added, so a rerun also closes what was open again.
            SQLite::Statement q(
                db, "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2");
            q.bind(1, company_id);
            q.bind(2, year);
            q.exec();
        }
        // Year 9999 passes the first check and stops here, since the year after it has no date
        // that can be stored. This holds even when no opening is wanted.
        if (!writable_year(static_cast<std::int64_t>(year) + 1)) {
            return fail(invalid_date(static_cast<std::int64_t>(year) + 1, 1, 1));
        }
        // The opening is dated on the first day of the next year, which is read from that year's
        // periods, so they must exist first.
        if (auto made = storage::ensure_fiscal_periods_in(db, company_id, year + 1); !made) {
            return std::unexpected(made.error());
        }
        auto next_bounds = storage::fiscal_year_bounds_in(db, company_id, year + 1);
        if (!next_bounds) return std::unexpected(next_bounds.error());
        if (!*next_bounds) return fail(invalid_date(static_cast<std::int64_t>(year) + 1, 1, 1));

        // Stays empty when no opening is wanted or there is nothing to carry over, and the marker
        // then stores null.
        std::optional<std::int64_t> opening_id = opening_exists ? marker->opening_id : std::nullopt;
        if (!opening_exists && wants_opening) {
            // An opening booking the next year holds already (an audit file's, or one entered
            // by hand) carries its balances: a second one would count them twice. A capital
            // correction carries none: the opening is booked beside it.
            if (const auto held = posted_opening(db, company_id, year + 1)) {
                return fail(CoreError::validation("error.yearend.next_year_has_opening|fiscal_year=" +
                                                  std::to_string(year + 1) + "&transaction_id=" +
                                                  std::to_string(*held)));
            }
            // The closing booking is stored by now, so capital already includes the year's result
            // when the balances are summed.
            auto opening =
                opening_booking(db, company_id, year, (*next_bounds)->first_day, opening_journal,
                                out.result_booking_id, result_account);
            if (!opening) return std::unexpected(opening.error());
            // Without balances there is nothing to open with: neither the journal nor a booking is
            // made, and the close still succeeds.
            if (!opening->lines.empty()) {
                // An existing journal with this id keeps its description and type; the row is made
                // only where the company has none.
                SQLite::Statement journal(db,
                                          "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                                          "VALUES (?1, ?2, 'Opening balance', 'Opening')");
                journal.bind(1, company_id);
                journal.bind(2, opening_journal);
                journal.exec();
                auto id = store_validated(db, *opening, journal::BookingPath::YearEndOpening);
                if (!id) return std::unexpected(id.error());
                opening_id = *id;
                out.opening_balance_generated = true;
            }
        }
        // Written on a rerun too, so that an opening added by the second run is known to the
        // reopen.
        if (auto marked = write_marker(db, company_id, year, out.result_booking_id, opening_id); !marked) {
            return std::unexpected(marked.error());
        }

        // The reuse flags show whether the run created bookings or confirmed existing ones. The
        // action name below makes the same distinction between a first close and a rerun.
        const std::string details = "Result: " + out.net_result.to_string() +
                                    "; memo-reused: " + flag(out.reused_memo) +
                                    "; opening-reused: " + flag(out.reused_opening);
        // The trail entry joins the close's write; its own failure does not undo the close.
        (void)append_audit_entry_on(db, company_id, std::nullopt,
                                    out.already_closed ? "year_close_rerun" : "year_close", "fiscal_year",
                                    std::to_string(year), details);
        return out;
    });
}

// Takes back a close: removes the bookings it generated, drops the marker and opens the periods.
// All questions that can stop it are asked before the first delete. Two of them answer with an
// outcome kind instead of an error, and nothing has been changed in either case.
Result<ReopenOutcome> reopen_year(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                  bool confirm_filed) {
    return storage::with_transaction<ReopenOutcome>(pool, [&](SQLite::Database& db) -> Result<ReopenOutcome> {
        ReopenOutcome out;
        // One closed period in the next year is enough to refuse. Its figures rest on the opening
        // balances that this reopen would remove, so years have to be reopened from the latest
        // backwards.
        if (count_closed(db, company_id, year + 1) > 0) {
            return fail(CoreError::validation("error.yearend.reopen_next_closed"));
        }
        // Nothing to take back; the marker and any generated bookings are left as they are.
        if (count_closed(db, company_id, year) == 0) {
            out.kind = ReopenOutcome::Kind::AlreadyOpen;
            return out;
        }
        {
            // Counts the filed returns of the year, whatever their period type.
            SQLite::Statement q(db,
                                "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2");
            q.bind(1, company_id);
            q.bind(2, year);
            q.executeStep();
            out.filed_periods = q.getColumn(0).getInt64();
        }
        // The caller gets the number of filed periods to show, and calls again with
        // `confirm_filed` set to go on.
        if (out.filed_periods > 0 && !confirm_filed) {
            out.kind = ReopenOutcome::Kind::ConfirmRequired;
            return out;
        }

        auto marker = storage::year_end_marker_in(db, company_id, year);
        if (!marker) return std::unexpected(marker.error());
        // Only the marked bookings go, and only while they are still where the close put them;
        // one that a storno reverses stays, and with it the whole reopen (the storno would
        // otherwise cancel a booking that is gone).
        const bool closing_stands = marker->closing_id && booking_exists(db, company_id, *marker->closing_id, year);
        // Unlike in close_year, the opening is judged without regard to the closing: if the
        // closing was removed before, the opening still goes.
        const bool opening_stands =
            marker->opening_id && booking_exists(db, company_id, *marker->opening_id, year + 1);
        // Both bookings are checked before either is deleted, so a refusal for the second does not
        // find the first one gone. The id may be read once `stands` is true, since that implies it
        // holds a value.
        for (const auto& [stands, id] : {std::pair{closing_stands, marker->closing_id},
                                         std::pair{opening_stands, marker->opening_id}}) {
            if (!stands) continue;
            if (auto deletable = storage::ensure_deletable_in(db, company_id, *id); !deletable) {
                return std::unexpected(deletable.error());
            }
        }
        if (closing_stands) {
            delete_booking(db, company_id, *marker->closing_id);
            ++out.bookings_removed;
        }
        if (opening_stands) {
            delete_booking(db, company_id, *marker->opening_id);
            ++out.bookings_removed;
        }
        // With the marker gone, the next close_year starts afresh and books anew instead of
        // looking for ids that no longer exist.
        if (auto dropped = storage::drop_mark_in(db, company_id, generated_marker_key(year)); !dropped) {
            return std::unexpected(dropped.error());
        }
        {
            // The condition on the status leaves other periods alone and makes the row count the
            // number actually reopened. Periods closed one by one before the year's close are
            // opened as well.
            SQLite::Statement q(db,
                                "UPDATE fiscal_periods SET status = 'Open' WHERE company_id = ?1 AND fiscal_year = ?2 "
                                "AND status = 'Closed'");
            q.bind(1, company_id);
            q.bind(2, year);
            out.periods_reopened = q.exec();
        }
        out.kind = ReopenOutcome::Kind::Reopened;
        // The filed count stays in the trail, as evidence that the year was reopened although
        // returns had been filed. As in the close, a failing trail entry is ignored.
        const std::string details = "periods reopened: " + std::to_string(out.periods_reopened) +
                                    "; generated bookings removed: " + std::to_string(out.bookings_removed) +
                                    "; vat_filed_periods: " + std::to_string(out.filed_periods);
        (void)append_audit_entry_on(db, company_id, std::nullopt, "year_reopen", "fiscal_year", std::to_string(year),
                                    details);
        return out;
    });
}

// Lists the years that hold bookings, in ascending order; a year with periods alone does not
// appear. The result of each is summed anew from its lines, so it also follows postings made after
// a close.
Result<std::vector<YearStatus>> year_end_status(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<std::vector<YearStatus>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<YearStatus>> {
            std::vector<std::int32_t> years;
            {
                // One seek per year in the year index, not a walk over every booking.
                SQLite::Statement q(db,
                                    "SELECT MIN(fiscal_year) FROM transactions INDEXED BY idx_transactions_year_id "
                                    "WHERE company_id = ?1 AND fiscal_year > ?2");
                // Starts below every possible year and asks each time for the smallest one above
                // the last. Bookings in 2022, 2023 and 2025 take four steps: those three years,
                // then NULL.
                std::int64_t after = std::numeric_limits<std::int64_t>::min();
                for (;;) {
                    // A statement that has been stepped must be reset before SQLite accepts new
                    // values for it.
                    q.reset();
                    q.bind(1, company_id);
                    q.bind(2, after);
                    // MIN over no rows still yields a row, holding NULL, so the end shows in the
                    // column and not in the step.
                    if (!q.executeStep() || q.getColumn(0).isNull()) break;
                    after = q.getColumn(0).getInt64();
                    years.push_back(static_cast<std::int32_t>(after));
                }
            }
            std::vector<YearStatus> out;
            for (const std::int32_t year : years) {
                YearStatus s;
                s.year = year;
                // For a year without periods both sums are NULL, which reads as 0, and the year
                // counts as not closed.
                SQLite::Statement q(db,
                                    "SELECT SUM(CASE WHEN status = 'Open' THEN 1 ELSE 0 END), "
                                    "SUM(CASE WHEN status = 'Closed' THEN 1 ELSE 0 END) "
                                    "FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2");
                q.bind(1, company_id);
                q.bind(2, year);
                q.executeStep();
                s.open_periods = q.getColumn(0).getInt64();
                s.closed_periods = q.getColumn(1).getInt64();
                // Eleven closed periods and one open do not make a closed year. A period with any
                // other status enters neither count and so does not prevent it.
                s.is_closed = s.open_periods == 0 && s.closed_periods > 0;
                auto marker = storage::year_end_marker_in(db, company_id, year);
                if (!marker) return std::unexpected(marker.error());
                // The generated closing is left out, so a year shows the same result before and
                // after its close. An id whose booking is gone, like the -1 for no marker,
                // excludes nothing.
                auto result = profit_and_loss_result(db, company_id, year, marker->closing_id.value_or(-1));
                if (!result) return std::unexpected(result.error());
                s.net_result = *result;
                out.push_back(s);
            }
            return out;
        });
}

}  // namespace vorandel::api::yearend
