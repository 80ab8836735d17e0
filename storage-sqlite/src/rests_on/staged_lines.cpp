// A staged bank line is booked exactly while a standing booking books its amount on its
// bank account (the ledger account its booking books it on, on the bank's side: a debit for
// money received). A delete or a storno of the booking, or a change that no longer moves
// that account by the line's amount, gives the line back to the inbox as unbooked, without
// its booking; the line stays the one staged line of its statement, so an upload of the same
// statement recognises it.
//
// A booking that gave its line back by a storno or a change may stand or book the amount
// again (its storno deleted, the change undone): it keeps the mark of its line (the server's
// mark bank_line_given_back_<booking> = "<line>|<account>") until it is deleted or books the
// line again. Once it books the amount on that account again, it books the line again if the
// line waits unbooked; a storno is not deleted while that line is booked by another booking
// (both would book the same money). A wipe of the books gives every line back, marking none.
//
// A booking held for a decision keeps its line booked, reserved to it. When a decision leaves
// it unposted it books nothing, and its line goes back to the inbox, marked as for a storno;
// once the booking is changed so that it stands or waits again, it books the line again
// where it still books its amount, and the change is refused while another booking books it.
#include "rests_on.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <vector>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {

namespace {

constexpr const char* kLinesBookedBy =
    "SELECT id, amount, debit_credit, booked_account_id, status, booked_transaction_id FROM bank_staging_lines "
    "WHERE company_id = ?1 AND booked_transaction_id = ?2 AND status = 'booked' ORDER BY id";
constexpr const char* kLine =
    "SELECT id, amount, debit_credit, booked_account_id, status, booked_transaction_id FROM bank_staging_lines "
    "WHERE company_id = ?1 AND id = ?2";
constexpr const char* kGiveBack =
    "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL, "
    "booked_account_id = NULL WHERE company_id = ?1 AND id = ?2";
constexpr const char* kBookAgain =
    "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?3, booked_at = datetime('now'), "
    "booked_account_id = ?4 WHERE company_id = ?1 AND id = ?2 AND status = 'unbooked'";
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

StagedLine line_from(SQLite::Statement& q) {
    StagedLine line;
    line.id = q.getColumn(0).getInt64();
    line.amount = q.getColumn(1).getString();
    line.received = q.getColumn(2).getString() == "Credit";
    if (!q.getColumn(3).isNull()) line.account = q.getColumn(3).getString();
    line.status = q.getColumn(4).getString();
    if (!q.getColumn(5).isNull()) line.booking = q.getColumn(5).getInt64();
    return line;
}

std::vector<StagedLine> lines_booked_by(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kLinesBookedBy);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    std::vector<StagedLine> out;
    while (q->executeStep()) out.push_back(line_from(*q));
    return out;
}

std::optional<StagedLine> line_of(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kLine);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    if (!q->executeStep()) return std::nullopt;
    return line_from(*q);
}

// Whether booking `id` as stored moves `account` by exactly the line's amount, on the
// bank's side, in the base currency.
Result<bool> books_line(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                        const StagedLine& line, const std::string& account) {
    const auto movement = staged_line_movement(line.amount, line.received);
    if (!movement) return fail(CoreError::storage("staged line " + std::to_string(line.id) + " holds no amount"));
    CachedStatement q(db, kAccountLines);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    q->bind(3, account);
    Decimal debit_minus_credit;
    while (q->executeStep()) {
        if (!add_booked_movement(debit_minus_credit, q->getColumn(0).getString(), q->getColumn(1).getString())) {
            return fail(CoreError::storage("booking " + std::to_string(id) + " holds an unreadable amount"));
        }
    }
    return debit_minus_credit == *movement;
}

std::string line_mark_key(std::int64_t booking) { return mark_key(kBankLineGivenBackMark, booking); }

// The line booking `id` gave back and the account it booked it on, when it has one. A mark
// that does not read as "<line>|<account>" is a fault of the store.
struct Mark {
    std::int64_t line = 0;
    std::string account;
};
Result<std::optional<Mark>> mark_of(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    const std::string key = line_mark_key(id);
    auto value = read_mark_in(db, company_id, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<Mark>{};
    const std::string& text = **value;
    const auto bar = text.find('|');
    Mark out;
    const bool digits = bar != std::string::npos && bar > 0 && bar < 19 &&
                        text.find_first_not_of("0123456789") == bar;
    if (!digits || bar + 1 == text.size()) {
        return fail(CoreError::storage("Unreadable server mark " + key + ": '" + text + "'"));
    }
    out.line = std::stoll(text.substr(0, bar));
    out.account = text.substr(bar + 1);
    return std::optional<Mark>(std::move(out));
}

// The line goes back to the inbox; `from`, the booking that gave it back and may book it
// again, keeps its mark.
Result<void> give_back(SQLite::Database& db, const std::string& company_id, const StagedLine& line,
                       std::optional<std::int64_t> from) {
    if (from && line.account) {
        if (auto marked = write_mark_in(db, company_id, line_mark_key(*from),
                                        std::to_string(line.id) + "|" + *line.account);
            !marked) {
            return marked;
        }
    }
    CachedStatement q(db, kGiveBack);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(line.id));
    q->exec();
    return {};
}

// What a line booked by another booking meanwhile does to the write that brings its booking
// back: nothing (the line stays with the other booking), or it refuses the write the way a
// storno's delete is refused, or the way a change of a booking left unposted is.
enum class BookedElsewhere : std::uint8_t { Leave, RefuseStornoDelete, RefuseChange };

// The line booking `id` gave back, booked by it again where it books the line's amount on
// the line's account once more and the line waits unbooked. A line booked by another
// booking meanwhile is left there or refuses the write (Validation naming the line and that
// booking, `by` the booking whose write it is) before anything is written.
Result<void> book_given_back_line(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                  BookedElsewhere elsewhere, std::int64_t by) {
    const bool refuse_booked_elsewhere = elsewhere != BookedElsewhere::Leave;
    auto marked = mark_of(db, company_id, id);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return {};
    const Mark& mark = **marked;
    const auto line = line_of(db, company_id, mark.line);
    if (!line) return {};
    const bool booked_elsewhere = line->status == "booked" && line->booking != id;
    if (line->status != "unbooked" && !(refuse_booked_elsewhere && booked_elsewhere)) return {};
    auto books = books_line(db, company_id, id, *line, mark.account);
    if (!books) return std::unexpected(books.error());
    if (!*books) return {};
    if (booked_elsewhere && elsewhere == BookedElsewhere::RefuseChange) {
        return fail(CoreError::validation(std::string(kTakenMeanwhileKey) + "|id=" + std::to_string(by) +
                                          "&line_id=" + std::to_string(line->id) +
                                          "&booking=" + std::to_string(line->booking.value_or(0))));
    }
    if (booked_elsewhere) {
        return fail(CoreError::validation(std::string(kBankLineBookedAgainRefusal) + "|id=" + std::to_string(by) +
                                          "&line_id=" + std::to_string(line->id) + "&booking=" +
                                          std::to_string(line->booking.value_or(0)) +
                                          "&reversed_id=" + std::to_string(id)));
    }
    CachedStatement q(db, kBookAgain);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(line->id));
    q->bind(3, static_cast<int64_t>(id));
    q->bind(4, mark.account);
    q->exec();
    return drop_mark_in(db, company_id, line_mark_key(id));
}

// Every line the booking books back to the inbox, `from` keeping the mark of each.
Result<void> give_back_all(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                           std::optional<std::int64_t> from) {
    for (const auto& line : lines_booked_by(db, company_id, id)) {
        if (auto given = give_back(db, company_id, line, from); !given) return given;
    }
    return {};
}

}  // namespace

bool add_booked_movement(Decimal& net, std::string_view side, std::string_view base_amount) {
    const auto booked = Decimal::parse(base_amount);
    if (!booked) return false;
    const auto sum = side == "Debit" ? net.add(*booked) : net.sub(*booked);
    if (!sum) return false;
    net = *sum;
    return true;
}

std::optional<Decimal> staged_line_movement(std::string_view amount, bool received) {
    const auto parsed = Decimal::parse(amount);
    if (!parsed) return std::nullopt;
    return received ? *parsed : parsed->negated();
}

Result<void> follow_staged_lines_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate, std::int64_t by) {
    switch (fate) {
        case BookingFate::Deleted:
        case BookingFate::Wiped:
            if (auto given = give_back_all(db, company_id, id, std::nullopt); !given) return given;
            // Nothing is marked for a booking that is gone.
            return drop_mark_in(db, company_id, line_mark_key(id));
        case BookingFate::Reversed:
        case BookingFate::Unposted:
            return give_back_all(db, company_id, id, id);
        case BookingFate::Changed: {
            for (const auto& line : lines_booked_by(db, company_id, id)) {
                // A line booked without an account (by an earlier build whose booking had no
                // line on the bank's side) stays booked while its booking stands.
                if (!line.account) continue;
                auto books = books_line(db, company_id, id, line, *line.account);
                if (!books) return std::unexpected(books.error());
                if (!*books) {
                    if (auto given = give_back(db, company_id, line, id); !given) return given;
                }
            }
            return book_given_back_line(db, company_id, id, BookedElsewhere::Leave, by);
        }
        case BookingFate::StandsAgain:
            // The booking books the line it gave back once more, or the write that lets it
            // stand again is refused while another booking books that line.
            return book_given_back_line(db, company_id, id, BookedElsewhere::RefuseStornoDelete, by);
        case BookingFate::Reheld:
            return book_given_back_line(db, company_id, id, BookedElsewhere::RefuseChange, by);
    }
    return {};
}

}  // namespace vorandel::storage::rests_on
