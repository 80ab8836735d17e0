// A staged bank line is booked exactly while a standing booking books its amount on its
// bank account (the ledger account its booking books it on, on the bank's side: a debit for
// money received). A delete or a storno of the booking, or a change that no longer moves
// that account by the line's amount, gives the line back to the inbox as unbooked, without
// its booking; the line stays the one staged line of its statement, so an upload of the same
// statement recognises it. A line given back by a storno or a change remembers the booking,
// also while another booking books it: once the storno is deleted, or a change books the
// amount there again, that booking books the line again if it waits unbooked. A storno is
// not deleted while the line its booking gave back is booked by another booking (both
// would book the same money).
#include "rests_on.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <vector>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {

namespace {

constexpr const char* kBookedAgainKey = "error.transaction.bank_line_booked_again";

constexpr const char* kLinesBookedBy =
    "SELECT id, amount, debit_credit, booked_account_id, status, booked_transaction_id FROM bank_staging_lines "
    "WHERE company_id = ?1 AND booked_transaction_id = ?2 AND status = 'booked' ORDER BY id";
constexpr const char* kLinesReturnedFrom =
    "SELECT id, amount, debit_credit, booked_account_id, status, booked_transaction_id FROM bank_staging_lines "
    "WHERE company_id = ?1 AND returned_from_transaction_id = ?2 ORDER BY id";
// ?3 the booking that may book the line again, NULL to keep the one remembered.
constexpr const char* kGiveBack =
    "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL, "
    "returned_from_transaction_id = COALESCE(?3, returned_from_transaction_id), booked_account_id = CASE WHEN "
    "COALESCE(?3, returned_from_transaction_id) IS NULL THEN NULL ELSE booked_account_id END "
    "WHERE company_id = ?1 AND id = ?2";
constexpr const char* kBookAgain =
    "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?3, booked_at = datetime('now'), "
    "returned_from_transaction_id = NULL WHERE company_id = ?1 AND id = ?2 AND status = 'unbooked'";
constexpr const char* kForget =
    "UPDATE bank_staging_lines SET returned_from_transaction_id = NULL, booked_account_id = CASE WHEN status = "
    "'booked' THEN booked_account_id ELSE NULL END WHERE company_id = ?1 AND returned_from_transaction_id = ?2";
constexpr const char* kReversedBy = "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr const char* kAccountLines =
    "SELECT debit_credit, COALESCE(base_amount, amount) FROM transaction_lines WHERE company_id = ?1 AND "
    "transaction_id = ?2 AND account_id = ?3";

struct StagedLine {
    std::int64_t id = 0;
    std::string amount;
    bool received = false;  // money in: a debit on the bank account
    std::optional<std::string> account;
    std::string status;
    std::optional<std::int64_t> booking;
};

std::vector<StagedLine> staged_lines(SQLite::Database& db, const char* sql, const std::string& company_id,
                                     std::int64_t id) {
    CachedStatement q(db, sql);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    std::vector<StagedLine> out;
    while (q->executeStep()) {
        StagedLine line;
        line.id = q->getColumn(0).getInt64();
        line.amount = q->getColumn(1).getString();
        line.received = q->getColumn(2).getString() == "Credit";
        if (!q->getColumn(3).isNull()) line.account = q->getColumn(3).getString();
        line.status = q->getColumn(4).getString();
        if (!q->getColumn(5).isNull()) line.booking = q->getColumn(5).getInt64();
        out.push_back(std::move(line));
    }
    return out;
}

// Whether booking `id` as stored moves the line's account by exactly the line's amount, on
// the bank's side, in the base currency. A line booked without an account (by an earlier
// build whose booking had no line on the bank's side) is taken as booked while its booking
// stands.
Result<bool> books_line(SQLite::Database& db, const std::string& company_id, std::int64_t id, const StagedLine& line) {
    if (!line.account) return true;
    const auto amount = Decimal::parse(line.amount);
    if (!amount) return fail(CoreError::storage("staged line " + std::to_string(line.id) + " holds no amount"));
    CachedStatement q(db, kAccountLines);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    q->bind(3, *line.account);
    Decimal debit_minus_credit;
    while (q->executeStep()) {
        const auto booked = Decimal::parse(q->getColumn(1).getString());
        if (!booked) return fail(CoreError::storage("booking " + std::to_string(id) + " holds an unreadable amount"));
        const auto sum = q->getColumn(0).getString() == "Debit" ? debit_minus_credit.add(*booked)
                                                                : debit_minus_credit.sub(*booked);
        if (!sum) return fail(CoreError::storage("booking " + std::to_string(id) + " amounts out of range"));
        debit_minus_credit = *sum;
    }
    return debit_minus_credit == (line.received ? *amount : amount->negated());
}

void give_back(SQLite::Database& db, const std::string& company_id, const StagedLine& line,
               std::optional<std::int64_t> from) {
    CachedStatement q(db, kGiveBack);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(line.id));
    if (from) {
        q->bind(3, static_cast<int64_t>(*from));
    } else {
        q->bind(3);
    }
    q->exec();
}

void book_again(SQLite::Database& db, const std::string& company_id, const StagedLine& line, std::int64_t id) {
    CachedStatement q(db, kBookAgain);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(line.id));
    q->bind(3, static_cast<int64_t>(id));
    q->exec();
}

// The lines booking `id` gave back that it books again as it stands now: those still
// unbooked are booked by it. With `refuse_booked_again`, a line booked by another booking
// meanwhile refuses the write before anything is written.
Result<void> book_given_back_lines(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                   bool refuse_booked_again, std::int64_t asked_for) {
    std::vector<StagedLine> again;
    for (const auto& line : staged_lines(db, kLinesReturnedFrom, company_id, id)) {
        const bool booked_elsewhere = line.status == "booked" && line.booking != id;
        if (line.status != "unbooked" && !(refuse_booked_again && booked_elsewhere)) continue;
        auto books = books_line(db, company_id, id, line);
        if (!books) return std::unexpected(books.error());
        if (!*books) continue;
        if (line.status == "booked") {
            return fail(CoreError::validation(std::string(kBookedAgainKey) + "|id=" + std::to_string(asked_for) +
                                              "&line_id=" + std::to_string(line.id) + "&booking=" +
                                              std::to_string(line.booking.value_or(0)) +
                                              "&reversed_id=" + std::to_string(id)));
        }
        again.push_back(line);
    }
    for (const auto& line : again) book_again(db, company_id, line, id);
    return {};
}

std::optional<std::int64_t> reversed_by(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kReversedBy);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    if (!q->executeStep() || q->getColumn(0).isNull()) return std::nullopt;
    return q->getColumn(0).getInt64();
}

}  // namespace

Result<void> follow_staged_lines_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate) {
    switch (fate) {
        case BookingFate::Deleted: {
            // A storno that goes lets the booking it reversed stand again: that booking
            // books the lines its storno gave back once more, or the storno stays.
            if (const auto reversed = reversed_by(db, company_id, id)) {
                if (auto again = book_given_back_lines(db, company_id, *reversed, true, id); !again) return again;
            }
            for (const auto& line : staged_lines(db, kLinesBookedBy, company_id, id)) {
                give_back(db, company_id, line, std::nullopt);
            }
            // Nothing remembers a booking that is gone.
            CachedStatement forget(db, kForget);
            forget->bind(1, company_id);
            forget->bind(2, static_cast<int64_t>(id));
            forget->exec();
            return {};
        }
        case BookingFate::Reversed:
            for (const auto& line : staged_lines(db, kLinesBookedBy, company_id, id)) give_back(db, company_id, line, id);
            return {};
        case BookingFate::Changed: {
            for (const auto& line : staged_lines(db, kLinesBookedBy, company_id, id)) {
                auto books = books_line(db, company_id, id, line);
                if (!books) return std::unexpected(books.error());
                if (!*books) give_back(db, company_id, line, id);
            }
            return book_given_back_lines(db, company_id, id, false, id);
        }
    }
    return {};
}

}  // namespace vorandel::storage::rests_on
