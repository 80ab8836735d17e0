// Journals, transactions with their lines, and the per-company transaction numbers.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "columns.hpp"
#include "journal_rows.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::storage {

namespace {

// Handed to columns::date by the row decoders and by stored_booking_place, so a date that does not
// read is reported with the same wording in each of them.
constexpr const char* kInvalidDate = "Invalid date in DB: ";
constexpr const char* kInvalidAmount = "Invalid amount in DB: ";
// The name under which the transaction counter sits in sequences. With the company id it forms the
// key the upsert conflicts on, so each company counts by itself. Another text here would start a
// fresh counter at 1 beside bookings that already hold the low numbers.
constexpr const char* kTransactionSequence = "transaction_id";

// SELECT * suits the decoders in journal_rows, which look their columns up by name: the order of
// columns in the table does not matter to them, the names do.
constexpr const char* kSelectJournal = "SELECT * FROM journals WHERE company_id = ?1 AND id = ?2";
constexpr const char* kListJournals = "SELECT * FROM journals WHERE company_id = ?1 ORDER BY id";
// Insert and update of a journal number their parameters alike: ?1 company, ?2 id, ?3 description,
// ?4 type. Keep the two in step, since both are bound by position in that order.
constexpr const char* kInsertJournal =
    "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUpdateJournal =
    "UPDATE journals SET description = ?3, journal_type = ?4 WHERE company_id = ?1 AND id = ?2";
constexpr const char* kCountJournalUse = "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND journal_id = ?2";
constexpr const char* kDeleteJournal = "DELETE FROM journals WHERE company_id = ?1 AND id = ?2";

constexpr const char* kSelectTransaction = "SELECT * FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr const char* kSelectLines =
    "SELECT * FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY line_nr";
// The positions ?1 to ?11 are bound one by one in insert_transaction_rows; a column added or moved
// here needs the same change there. Columns not named, such as updated_at, take what the table
// gives them by default.
constexpr const char* kInsertTransaction =
    "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
    "currency, exchange_rate, reverses_id, source_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Bound by position in bind_line. Twelve of the values come from the line, its number or its
// booking's key; ?13 repeats the date of the booking on each of its lines.
constexpr const char* kInsertLine =
    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, effective_date, "
    "description, amount, debit_credit, relation_id, invoice_ref, base_amount, booking_date) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// The company and id stand only in the WHERE clause, so an update cannot move a booking to another
// key. datetime('now') is UTC in SQLite, not local time.
constexpr const char* kUpdateTransaction =
    "UPDATE transactions SET journal_id = ?3, description = ?4, period_number = ?5, fiscal_year = ?6, date = ?7, "
    "currency = ?8, exchange_rate = ?9, updated_at = datetime('now') WHERE company_id = ?1 AND id = ?2";
constexpr const char* kDeleteLines = "DELETE FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2";
// What makes a stored line the same line through an update: its account, side and amount.
constexpr const char* kSelectLineIdentities =
    "SELECT line_nr, account_id, debit_credit, amount FROM transaction_lines WHERE company_id = ?1 AND "
    "transaction_id = ?2 ORDER BY line_nr";
// The analysis tags of one booking, with the codes that name them to a user.
constexpr const char* kSelectBookingTags =
    "SELECT tla.line_nr, tla.dimension_id, COALESCE(d.code, ''), tla.value_id, COALESCE(v.code, '') "
    "FROM transaction_line_analysis tla "
    "LEFT JOIN analysis_dimensions d ON d.company_id = tla.company_id AND d.id = tla.dimension_id "
    "LEFT JOIN analysis_values v ON v.company_id = tla.company_id AND v.id = tla.value_id "
    "WHERE tla.company_id = ?1 AND tla.transaction_id = ?2 ORDER BY tla.line_nr, d.sort_order, d.code";
// Clears the tags of the whole booking at once; carry_tags_over writes back the ones that still
// have a line.
constexpr const char* kDeleteBookingTags =
    "DELETE FROM transaction_line_analysis WHERE company_id = ?1 AND transaction_id = ?2";
constexpr const char* kInsertTag =
    "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, value_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Names the transactions row only, not the lines or the tags of the booking.
constexpr const char* kDeleteTransaction = "DELETE FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr const char* kSelectTransactionPeriod =
    "SELECT fiscal_year, period_number FROM transactions WHERE company_id = ?1 AND id = ?2";
// Read by ensure_period_open and by fiscal_period_status, which treat a period without a row
// differently: the first lets it pass, the second reports that there is none. The status is read
// by column name.
constexpr const char* kSelectPeriodStatus =
    "SELECT status FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 AND period_number = ?3";
// Both bounds are inclusive: a period from 1 to 31 January holds the 1st and the 31st. ?2 appears
// twice but is bound once. Several periods may hold the same date, and the ordering gives them in
// a fixed sequence.
constexpr const char* kPeriodsHoldingDate =
    "SELECT fiscal_year, period_number, status FROM fiscal_periods "
    "WHERE company_id = ?1 AND start_date <= ?2 AND end_date >= ?2 ORDER BY fiscal_year, period_number";
// stored_booking_place reads the date by name but the year and the period by position, as columns
// 1 and 2, so the order of this list matters.
constexpr const char* kSelectStoredPlace =
    "SELECT date, fiscal_year, period_number FROM transactions WHERE company_id = ?1 AND id = ?2";

// Existence of one id; asked once per distinct id, so the text stays the same however
// many ids a booking names.
constexpr const char* kAccountExists = "SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2";
constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";
constexpr const char* kRelationExists = "SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2";
// Asks whether a given booking has at least one line with this relation. One hit is enough, hence
// LIMIT 1.
constexpr const char* kReversedLineNamesRelation =
    "SELECT 1 FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND relation_id = ?3 LIMIT 1";

// One statement draws the number: the upsert hands back the value it wrote, so no
// other draw can slip in between a write and a read.
constexpr const char* kDrawNumber =
    "INSERT INTO sequences (company_id, name, value) VALUES (?1, ?2, 1) "
    "ON CONFLICT(company_id, name) DO UPDATE SET value = value + 1 RETURNING value";

std::int32_t narrow_to_int32(std::int64_t v) { return static_cast<std::int32_t>(v); }
std::uint8_t narrow_to_period(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::int32_t>(v)); }

// The ids of `ids` (each once, in first-seen order) that the company has no row for in
// the table `exists_sql` reads. The query is one of the constants above.
std::vector<std::string> missing_ids(SQLite::Database& db, const char* exists_sql, const std::string& company_id,
                                     const std::vector<std::string>& ids) {
    std::vector<std::string> missing;
    // Holds views into the strings of `ids`, which the caller keeps alive for the whole call, so
    // no text is copied just to spot duplicates.
    std::set<std::string_view> seen;
    CachedStatement q(db, exists_sql);
    for (const auto& id : ids) {
        // A repeated id is neither asked for nor reported twice: for 1000, 4000, 1000 with no row
        // for 1000, two queries run and the answer holds 1000 once.
        if (!seen.insert(id).second) continue;
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // has to come before the binds on each round.
        q->reset();
        columns::bind_text(*q, 1, company_id);
        columns::bind_text(*q, 2, id);
        if (!q->executeStep()) missing.push_back(id);
    }
    return missing;
}

// Refuses a booking whose journal, one of whose line accounts or one of whose line
// relations the company does not have, so that a mistyped number never lands in the
// books where no balance shows it, and no open item, relation report or audit file
// names a relation that is gone or belongs to another company. A line without a
// relation (none, or the empty text) names none.
Result<void> ensure_references_exist(SQLite::Database& db, const Transaction& t) {
    // The journal is checked first, so a booking with both an unknown journal and an unknown
    // account is refused for its journal. The braces make a list of one id.
    if (!missing_ids(db, kJournalExists, t.company_id, {t.journal_id}).empty()) {
        return fail(CoreError::validation("error.journal_not_found|journal_id=" + t.journal_id));
    }
    // Ids are gathered over all lines before any is looked up, so that missing_ids can ask once
    // for an account that many lines share. A booking without lines gives two empty lists, which
    // pass.
    std::vector<std::string> accounts;
    std::vector<std::string> relations;
    accounts.reserve(t.lines.size());
    for (const auto& line : t.lines) {
        accounts.push_back(line.account_id);
        if (line.relation_id && !line.relation_id->empty()) relations.push_back(*line.relation_id);
    }
    const auto missing = missing_ids(db, kAccountExists, t.company_id, accounts);
    // Only the first missing account is named, in the order of the lines; a second one shows up
    // when the first has been put right.
    if (!missing.empty()) return fail(CoreError::validation("error.account_not_found|account_id=" + missing.front()));
    // Not const, because a storno may still strike ids from this list below. The refusal comes
    // only after that.
    auto unknown = missing_ids(db, kRelationExists, t.company_id, relations);
    // A storno undoes what the books hold: it may name the relations of the booking it
    // reverses, also one whose row an earlier build let go, so that booking stays correctable.
    if (t.reverses_id) {
        CachedStatement q(db, kReversedLineNamesRelation);
        // Strikes each unknown relation that a line of the reversed booking names. With R1 and R2
        // unknown and only R1 on the reversed booking, R2 remains and the storno is refused for
        // it. The lookup keeps to the same company, so a booking number of another company cannot
        // excuse an id.
        std::erase_if(unknown, [&](const std::string& id) {
            q->reset();
            columns::bind_text(*q, 1, t.company_id);
            q->bind(2, static_cast<int64_t>(*t.reverses_id));
            columns::bind_text(*q, 3, id);
            // A row found means the id is excused and leaves the list. The statement is left in
            // mid-run here; the reset at the top of the next round takes care of that.
            return q->executeStep();
        });
    }
    if (!unknown.empty()) return fail(CoreError::validation("error.relation_not_found|relation_id=" + unknown.front()));
    return {};
}

// Draws the company's next transaction number on `db`. Inside a transaction the
// draw is undone together with everything else when the transaction rolls back.
Result<std::int64_t> draw_transaction_number(SQLite::Database& db, const std::string& company_id) {
    CachedStatement q(db, kDrawNumber);
    // With no row yet for this company the insert part writes 1 and returns it; after that the
    // conflict branch adds one to the stored value, so a counter at 41 gives 42.
    q->bind(1, company_id);
    q->bind(2, kTransactionSequence);
    if (!q->executeStep()) return fail(CoreError::storage("the transaction number draw returned no value"));
    // Taken before the statement is stepped again, because a column value is valid only while its
    // row is the current one.
    const std::int64_t number = q->getColumn(0).getInt64();
    // Steps the statement to its end. When no transaction is open, SQLite commits a write only
    // once its statement has finished, so stopping at the returned row would leave the draw
    // uncommitted for as long as the statement stays active.
    while (q->executeStep()) {
    }
    return number;
}

// Binds one line to the positions of kInsertLine. The booking's number comes in as its own
// argument because a new booking gets it only from the draw; t.id is not read here, so a caller
// must pass the number it means.
void bind_line(SQLite::Statement& q, const Transaction& t, std::int64_t transaction_id, const TransactionLine& line) {
    columns::bind_text(q, 1, t.company_id);
    q.bind(2, static_cast<int64_t>(transaction_id));
    q.bind(3, static_cast<int64_t>(line.line_nr));
    columns::bind_text(q, 4, line.account_id);
    columns::bind_opt_text(q, 5, line.doc_ref);
    columns::bind_date(q, 6, line.effective_date);
    columns::bind_text(q, 7, line.description);
    columns::bind_decimal(q, 8, line.amount);
    // The side is stored as text; decode_line and stored_line_identities turn it back with
    // debit_credit_from, so the two conversions have to agree on the spelling.
    columns::bind_text(q, 9, to_string(line.debit_credit));
    columns::bind_opt_text(q, 10, line.relation_id);
    columns::bind_opt_text(q, 11, line.invoice_ref);
    columns::bind_opt_decimal(q, 12, line.base_amount);
    columns::bind_date(q, 13, t.date);  // the booking's date, which the relation's history is read by
}

// Writes the lines with the numbers they already carry: line_nr is neither assigned nor checked
// here. One prepared statement serves them all. The caller must have the transaction open, or a
// failure halfway would leave the earlier lines behind.
void insert_lines(SQLite::Database& db, const Transaction& t, std::int64_t transaction_id) {
    if (t.lines.empty()) return;
    CachedStatement q(db, kInsertLine);
    for (const auto& line : t.lines) {
        q->reset();
        // A reset keeps the bound values in SQLite. Clearing them makes sure that an optional
        // field such as doc_ref cannot carry over from the line before.
        q->clearBindings();
        bind_line(*q, t, transaction_id, line);
        q->exec();
    }
}

// Draws the number and writes the transaction and its lines on `db`, which must be
// inside a transaction. A journal or account the company does not have refuses it.
Result<std::int64_t> insert_transaction_rows(SQLite::Database& db, const Transaction& t) {
    // The booking is stored under the number drawn here; whatever id the passed transaction
    // carries is not used. A failed draw is handed on as it is.
    auto number = draw_transaction_number(db, t.company_id);
    if (!number) return number;
    // After the draw, which refuses a company that does not exist; a refusal here rolls
    // the draw back with the rest.
    if (auto known = ensure_references_exist(db, t); !known) return std::unexpected(known.error());
    {
        CachedStatement q(db, kInsertTransaction);
        columns::bind_text(*q, 1, t.company_id);
        q->bind(2, static_cast<int64_t>(*number));
        columns::bind_text(*q, 3, t.journal_id);
        columns::bind_text(*q, 4, t.description);
        q->bind(5, static_cast<int>(t.period_number));
        q->bind(6, static_cast<int>(t.fiscal_year));
        columns::bind_date(*q, 7, t.date);
        // A booking without a currency is stored as EUR, and decode_transaction turns EUR back
        // into no currency, so the absent value survives a round trip. Changing the default means
        // changing both places, and the update in replace_transaction_rows too.
        columns::bind_text(*q, 8, t.currency.value_or("EUR"));
        columns::bind_opt_decimal(*q, 9, t.exchange_rate);
        columns::bind_opt_int64(*q, 10, t.reverses_id);
        columns::bind_opt_text(*q, 11, t.source_ref);
        q->exec();
    }
    // The header is written before its lines, and the lines get the drawn number rather than t.id.
    insert_lines(db, t, *number);
    return number;
}

// A stored line as an update recognises it: the same account, side and amount make the
// same line, wherever the new content puts it. An amount that does not read matches none.
struct LineIdentity {
    // The number the line has in the database now, before the update; it becomes the key of the
    // map that renumbered_lines builds.
    std::int64_t line_nr = 0;
    std::string account_id;
    // Empty when the stored text is no known side. Such a line matches nothing, just like one
    // whose amount does not read, and no error is raised for it.
    std::optional<DebitCredit> side;
    std::optional<Decimal> amount;
};

// Reads the booking's lines in ascending line_nr, which fixes the order in which equal lines are
// paired later. It has to run before the lines are deleted; a booking without lines gives an empty
// list.
std::vector<LineIdentity> stored_line_identities(SQLite::Database& db, const std::string& company_id,
                                                 std::int64_t id) {
    std::vector<LineIdentity> out;
    CachedStatement q(db, kSelectLineIdentities);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    while (q->executeStep()) {
        LineIdentity line;
        line.line_nr = q->getColumn(0).getInt64();
        line.account_id = q->getColumn(1).getString();
        line.side = debit_credit_from(q->getColumn(2).getString());
        // The tolerant reader is used so that one odd amount costs that line its match, not the
        // whole update. The rest of the row is read by position, the amount by its column name.
        line.amount = columns::tolerant_decimal(*q, "amount");
        out.push_back(std::move(line));
    }
    return out;
}

// For each stored line that the new content holds again, the number it gets there. Lines
// alike in account, side and amount pair in order: the first stored with the first new
// one, each new line taken once.
std::map<std::int64_t, std::int64_t> renumbered_lines(const std::vector<LineIdentity>& stored,
                                                      const std::vector<TransactionLine>& lines) {
    using Key = std::tuple<std::string_view, DebitCredit, Decimal>;
    // For each account, side and amount, the numbers of the new lines not yet taken, in the order
    // the new content lists them. The keys hold views of the account ids in `lines`, which must
    // outlive this map; it is local, so they do.
    std::map<Key, std::deque<std::int64_t>> free_lines;
    for (const auto& line : lines) {
        free_lines[Key{line.account_id, line.debit_credit, line.amount}].push_back(line.line_nr);
    }
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& old : stored) {
        // Without a side or an amount there is no key to look up, so the line counts as gone and
        // its tags will be answered as dropped.
        if (!old.side || !old.amount) continue;
        const auto match = free_lines.find(Key{old.account_id, *old.side, *old.amount});
        if (match == free_lines.end() || match->second.empty()) continue;
        out.emplace(old.line_nr, match->second.front());
        // Taking the number out of the queue keeps two stored lines from landing on one new line,
        // which would pile the tags of both onto it.
        match->second.pop_front();
    }
    return out;
}

// Reads the tags with the line numbers they have now, so it must run before carry_tags_over clears
// them. A code comes back as empty text when its dimension or value has no row, since the joins
// are outer ones; the tag itself is still listed.
std::vector<LineTag> booking_tags(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    std::vector<LineTag> out;
    CachedStatement q(db, kSelectBookingTags);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    while (q->executeStep()) {
        // The five columns fill LineTag by position, so the select list and the struct's field
        // order go together. Only the ids are written back later; the codes serve whoever is told
        // about a dropped tag.
        out.push_back(LineTag{q->getColumn(0).getInt64(), q->getColumn(1).getString(), q->getColumn(2).getString(),
                              q->getColumn(3).getString(), q->getColumn(4).getString()});
    }
    return out;
}

// Puts the booking's tags on the lines that stayed, under their new numbers, and answers
// those of lines that changed or went (and any naming a line the booking did not hold).
std::vector<LineTag> carry_tags_over(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                     const std::vector<LineTag>& tags,
                                     const std::map<std::int64_t, std::int64_t>& renumbered) {
    {
        CachedStatement d(db, kDeleteBookingTags);
        columns::bind_text(*d, 1, company_id);
        d->bind(2, static_cast<int64_t>(id));
        d->exec();
    }
    std::vector<LineTag> dropped;
    CachedStatement q(db, kInsertTag);
    for (const auto& tag : tags) {
        const auto line = renumbered.find(tag.line_nr);
        // A line that got no new number takes its tags with it. They are collected rather than
        // lost silently, so that a caller can report them.
        if (line == renumbered.end()) {
            dropped.push_back(tag);
            continue;
        }
        // No clearing of bindings is needed here, as all five parameters are bound afresh for each
        // tag.
        q->reset();
        columns::bind_text(*q, 1, company_id);
        q->bind(2, static_cast<int64_t>(id));
        q->bind(3, static_cast<int64_t>(line->second));
        columns::bind_text(*q, 4, tag.dimension_id);
        columns::bind_text(*q, 5, tag.value_id);
        q->exec();
    }
    return dropped;
}

// Rewrites the transaction named by company_id and id and its lines on `db`, which
// must be inside a transaction. reverses_id, source_ref and is_posted are left as stored. A journal
// or account the company does not have refuses it. The analysis tags of a line that stays
// the same line follow it to its new number; the others are removed and answered.
Result<std::vector<LineTag>> replace_transaction_rows(SQLite::Database& db, const Transaction& t) {
    // Checked before anything is written or read for the update, so a refusal leaves the booking,
    // its lines and its tags untouched.
    if (auto known = ensure_references_exist(db, t); !known) return std::unexpected(known.error());
    // The old lines must be read while they still exist: after the delete below there would be
    // nothing to compare with, and each tag would count as dropped.
    const auto renumbered = renumbered_lines(stored_line_identities(db, t.company_id, t.id), t.lines);
    // Kept in memory across the rewrite, because the rows themselves are removed and written again
    // under new line numbers.
    const auto tags = booking_tags(db, t.company_id, t.id);
    {
        CachedStatement u(db, kUpdateTransaction);
        columns::bind_text(*u, 1, t.company_id);
        u->bind(2, static_cast<int64_t>(t.id));
        columns::bind_text(*u, 3, t.journal_id);
        columns::bind_text(*u, 4, t.description);
        u->bind(5, static_cast<int>(t.period_number));
        u->bind(6, static_cast<int>(t.fiscal_year));
        columns::bind_date(*u, 7, t.date);
        columns::bind_text(*u, 8, t.currency.value_or("EUR"));
        columns::bind_opt_decimal(*u, 9, t.exchange_rate);
        u->exec();
    }
    {
        CachedStatement d(db, kDeleteLines);
        columns::bind_text(*d, 1, t.company_id);
        d->bind(2, static_cast<int64_t>(t.id));
        d->exec();
    }

    insert_lines(db, t, t.id);
    // Comes last, once the new lines are in place for the tags to refer to. What it answers, the
    // tags that found no line, is the result of the whole rewrite.
    return carry_tags_over(db, t.company_id, t.id, tags, renumbered);
}

// Deletes without asking about the period or about what depends on the booking;
// delete_transaction_in_open_period makes those checks before it calls this. An id that is not
// there is no error.
void delete_transaction_row(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kDeleteTransaction);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    q->exec();
}


}  // namespace

// ---------------------------------------------------------------- row decoding

namespace journal_rows {

Result<void> ensure_period_open(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                std::uint8_t period) {
    CachedStatement q(db, kSelectPeriodStatus);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int>(year));
    q->bind(3, static_cast<int>(period));
    // A period that was not set up is not closed, so it does not block a booking.
    if (!q->executeStep()) return {};
    auto status_text = columns::text(*q, "status");
    if (!status_text) return std::unexpected(status_text.error());
    const auto status = period_status_from(*status_text);
    // A status that is not understood stops the write with a storage error; it is not taken for
    // open.
    if (!status) return fail(CoreError::storage("Invalid period status: " + *status_text));
    // Closed is the one readable status that refuses; each other one passes.
    if (*status == PeriodStatus::Closed) return fail(CoreError::period_closed(year, period));
    return {};
}

// Reads where the booking sits in the database now, which may differ from the year and period a
// caller wants to give it. The period-guarded writes need this to judge the old place as well as
// the new.
std::optional<std::pair<std::int32_t, std::uint8_t>> stored_period(SQLite::Database& db, const std::string& company_id,
                                                                   std::int64_t id) {
    CachedStatement q(db, kSelectTransactionPeriod);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    if (!q->executeStep()) return std::nullopt;
    return std::pair{narrow_to_int32(q->getColumn("fiscal_year").getInt64()),
                     narrow_to_period(q->getColumn("period_number").getInt64())};
}

// Each column is read into its own result and checked before it is moved into the journal, so the
// caller gets either a complete journal or the error of the first column that failed. It reads the
// current row only; stepping is left to the caller.
Result<Journal> decode_journal(const SQLite::Statement& row) {
    Journal j;
    auto type_text = columns::text(row, "journal_type");
    if (!type_text) return std::unexpected(type_text.error());
    const auto type = journal_type_from(*type_text);
    // A type the program does not know fails the row. Through list_journals that means one such
    // row fails the whole list.
    if (!type) return fail(CoreError::storage("Unknown journal type in DB: " + *type_text));
    j.journal_type = *type;

    auto company_id = columns::text(row, "company_id");
    if (!company_id) return std::unexpected(company_id.error());
    auto id = columns::text(row, "id");
    if (!id) return std::unexpected(id.error());
    auto description = columns::text(row, "description");
    if (!description) return std::unexpected(description.error());
    j.company_id = std::move(*company_id);
    j.id = std::move(*id);
    j.description = std::move(*description);
    return j;
}

// Two kinds of column are told apart here. Date, period, year, keys, journal and description must
// read, or the row is refused with an error. Currency, exchange rate, reverses_id and source_ref
// go through the tolerant readers and leave the field empty instead of failing.
Result<Transaction> decode_transaction(const SQLite::Statement& row) {
    Transaction t;
    auto date = columns::date(row, "date", kInvalidDate);
    if (!date) return std::unexpected(date.error());
    t.date = *date;

    auto period = columns::int64(row, "period_number");
    if (!period) return std::unexpected(period.error());
    t.period_number = narrow_to_period(*period);
    auto year = columns::int64(row, "fiscal_year");
    if (!year) return std::unexpected(year.error());
    t.fiscal_year = narrow_to_int32(*year);

    // An entry in the base currency carries no currency.
    if (auto currency = columns::tolerant_text(row, "currency"); currency && !currency->empty() && *currency != "EUR") {
        // Reached only for a currency other than the base: USD is kept, while EUR, empty text and
        // no value all leave the field unset. This mirrors the writes, which store EUR for an
        // unset currency.
        t.currency = std::move(*currency);
    }
    // The exchange rate is kept even where the currency was left unset above; the two are read
    // independently.
    t.exchange_rate = columns::tolerant_decimal(row, "exchange_rate");
    t.reverses_id = columns::tolerant_int64(row, "reverses_id");
    t.source_ref = columns::tolerant_text(row, "source_ref");

    auto company_id = columns::text(row, "company_id");
    if (!company_id) return std::unexpected(company_id.error());
    auto id = columns::int64(row, "id");
    if (!id) return std::unexpected(id.error());
    auto journal_id = columns::text(row, "journal_id");
    if (!journal_id) return std::unexpected(journal_id.error());
    auto description = columns::text(row, "description");
    if (!description) return std::unexpected(description.error());
    t.company_id = std::move(*company_id);
    t.id = *id;
    t.journal_id = std::move(*journal_id);
    t.description = std::move(*description);
    return t;
}

// Amount, side, effective date, line number, account and description are required. The stored
// booking_date is not read back, since it only repeats the date of the booking that owns the line.
Result<TransactionLine> decode_line(const SQLite::Statement& row) {
    TransactionLine l;
    auto amount = columns::decimal(row, "amount", kInvalidAmount);
    if (!amount) return std::unexpected(amount.error());
    l.amount = *amount;

    auto side_text = columns::text(row, "debit_credit");
    if (!side_text) return std::unexpected(side_text.error());
    const auto side = debit_credit_from(*side_text);
    if (!side) return fail(CoreError::storage("Invalid debit_credit: " + *side_text));
    l.debit_credit = *side;

    auto effective = columns::date(row, "effective_date", kInvalidDate);
    if (!effective) return std::unexpected(effective.error());
    l.effective_date = *effective;

    // Unlike the amount, a missing base amount does not fail the line; the field stays empty.
    l.base_amount = columns::tolerant_decimal(row, "base_amount");

    auto line_nr = columns::int64(row, "line_nr");
    if (!line_nr) return std::unexpected(line_nr.error());
    auto account_id = columns::text(row, "account_id");
    if (!account_id) return std::unexpected(account_id.error());
    // With opt_text there are two layers to check: the outer result tells whether the column could
    // be read, the inner optional whether it holds a value. A missing doc_ref is fine, a failed
    // read is not.
    auto doc_ref = columns::opt_text(row, "doc_ref");
    if (!doc_ref) return std::unexpected(doc_ref.error());
    auto description = columns::text(row, "description");
    if (!description) return std::unexpected(description.error());
    auto relation_id = columns::opt_text(row, "relation_id");
    if (!relation_id) return std::unexpected(relation_id.error());
    auto invoice_ref = columns::opt_text(row, "invoice_ref");
    if (!invoice_ref) return std::unexpected(invoice_ref.error());
    l.line_nr = *line_nr;
    l.account_id = std::move(*account_id);
    l.doc_ref = std::move(*doc_ref);
    l.description = std::move(*description);
    l.relation_id = std::move(*relation_id);
    l.invoice_ref = std::move(*invoice_ref);
    return l;
}

// The order comes from kSelectLines, not from sorting here. A transaction without lines, or one
// that does not exist, gives an empty list, so a caller that must tell these apart has to look at
// the header first.
Result<std::vector<TransactionLine>> fetch_transaction_lines(SQLite::Database& db, const std::string& company_id,
                                                             std::int64_t transaction_id) {
    CachedStatement q(db, kSelectLines);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(transaction_id));
    std::vector<TransactionLine> lines;
    while (q->executeStep()) {
        auto line = decode_line(*q);
        // One line that does not decode fails the whole read. A shortened list would look like a
        // complete booking that does not balance.
        if (!line) return std::unexpected(line.error());
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace journal_rows

using journal_rows::ensure_period_open;
using journal_rows::stored_period;

// ---------------------------------------------------------------- journals

Result<std::optional<Journal>> SqliteJournalStore::fetch_journal(const std::string& company_id,
                                                                 const std::string& journal_id) const {
    return with_connection<std::optional<Journal>>(
        *pool_, [&](SQLite::Database& db) -> Result<std::optional<Journal>> {
            CachedStatement q(db, kSelectJournal);
            columns::bind_text(*q, 1, company_id);
            columns::bind_text(*q, 2, journal_id);
            // A journal that does not exist is an ordinary answer, a success holding an empty
            // optional; errors are kept for rows that do not decode and for the database.
            if (!q->executeStep()) return std::optional<Journal>{};
            auto journal = journal_rows::decode_journal(*q);
            if (!journal) return std::unexpected(journal.error());
            return std::optional<Journal>(std::move(*journal));
        });
}

Result<std::vector<Journal>> SqliteJournalStore::list_journals(const std::string& company_id) const {
    return with_connection<std::vector<Journal>>(*pool_, [&](SQLite::Database& db) -> Result<std::vector<Journal>> {
        CachedStatement q(db, kListJournals);
        columns::bind_text(*q, 1, company_id);
        std::vector<Journal> out;
        while (q->executeStep()) {
            auto journal = journal_rows::decode_journal(*q);
            if (!journal) return std::unexpected(journal.error());
            out.push_back(std::move(*journal));
        }
        return out;
    });
}

namespace {
// Runs a journal statement whose four parameters are company, id, description and type in that
// order. The number of rows written is not looked at, which suits an insert: it either adds its
// row or throws. update_journal needs that number and so binds its own statement.
Result<void> write_journal(Pool& pool, const char* sql, const Journal& journal) {
    return with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        CachedStatement q(db, sql);
        columns::bind_text(*q, 1, journal.company_id);
        columns::bind_text(*q, 2, journal.id);
        columns::bind_text(*q, 3, journal.description);
        columns::bind_text(*q, 4, to_string(journal.journal_type));
        q->exec();
        return {};
    });
}
}  // namespace

Result<void> SqliteJournalStore::insert_journal(const Journal& journal) const {
    return write_journal(*pool_, kInsertJournal, journal);
}

Result<void> SqliteJournalStore::update_journal(const Journal& journal) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        CachedStatement q(db, kUpdateJournal);
        columns::bind_text(*q, 1, journal.company_id);
        columns::bind_text(*q, 2, journal.id);
        columns::bind_text(*q, 3, journal.description);
        columns::bind_text(*q, 4, to_string(journal.journal_type));
        // exec gives the number of rows the update reached. SQLite counts a matched row even when
        // its values stay the same, so 0 means that the journal does not exist, not that nothing
        // changed.
        if (q->exec() == 0) return fail(CoreError::not_found("Journal", journal.id));
        return {};
    });
}

Result<void> SqliteJournalStore::delete_journal_if_unused(const std::string& company_id,
                                                          const std::string& journal_id) const {
    // Count and delete in one write transaction, so no booking can be filed under the
    // journal between the two.
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        std::int64_t n = 0;
        {
            // The inner braces end the counting statement before the delete is prepared; only the
            // number is carried out of them.
            CachedStatement count(db, kCountJournalUse);
            columns::bind_text(*count, 1, company_id);
            columns::bind_text(*count, 2, journal_id);
            // COUNT(*) without grouping yields exactly one row, 0 for an unused journal, so there
            // is no empty case to handle.
            count->executeStep();
            n = count->getColumn(0).getInt64();
        }
        if (n > 0) {
            // The message carries the count: a journal VK with 3 bookings gives "Cannot delete
            // journal 'VK': 3 transactions exist".
            return fail(CoreError::validation("Cannot delete journal '" + journal_id + "': " + std::to_string(n) +
                                              " transactions exist"));
        }
        CachedStatement del(db, kDeleteJournal);
        columns::bind_text(*del, 1, company_id);
        columns::bind_text(*del, 2, journal_id);
        // An unknown journal also counts 0 bookings and gets this far; the missing row shows only
        // in the delete, and is answered as not found.
        if (del->exec() == 0) return fail(CoreError::not_found("Journal", journal_id));
        return {};
    });
}

// ---------------------------------------------------------------- transactions

Result<std::optional<Transaction>> SqliteJournalStore::fetch_transaction(const std::string& company_id,
                                                                         std::int64_t id) const {
    return with_connection<std::optional<Transaction>>(
        *pool_, [&](SQLite::Database& db) -> Result<std::optional<Transaction>> {
            // One read snapshot for the row and its lines: a replace committed in
            // between cannot mix an old header with new lines.
            SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
            auto found = fetch_transaction_in(db, company_id, id);
            // Leaving without the commit makes the snapshot's destructor roll back, which loses
            // nothing because only reads took place.
            if (!found) return found;
            snapshot.commit();
            return found;
        });
}

// Reads on the caller's connection and opens no transaction of its own, so it can be used inside
// one that is already running. Header and lines are two queries; a caller that needs them to match
// must hold a transaction around the call, as fetch_transaction does.
Result<std::optional<Transaction>> SqliteJournalStore::fetch_transaction_in(SQLite::Database& db,
                                                                            const std::string& company_id,
                                                                            std::int64_t id) {
    std::optional<Transaction> found;
    {
        // The scope ends the header query before the lines are read with a second statement.
        CachedStatement q(db, kSelectTransaction);
        columns::bind_text(*q, 1, company_id);
        q->bind(2, static_cast<int64_t>(id));
        if (q->executeStep()) {
            auto t = journal_rows::decode_transaction(*q);
            if (!t) return std::unexpected(t.error());
            found = std::move(*t);
        }
    }
    // For a booking that does not exist the line query is skipped and the empty optional goes back
    // as a success.
    if (found) {
        auto lines = journal_rows::fetch_transaction_lines(db, company_id, id);
        if (!lines) return std::unexpected(lines.error());
        found->lines = std::move(*lines);
    }
    return found;
}

// Answers the number drawn for the booking. The period is not looked at on this path;
// book_transaction_in_open_period is the one that checks it. The transaction ties the draw, the
// header and the lines together, so a refused booking leaves no gap in the numbers.
Result<std::int64_t> SqliteJournalStore::insert_transaction_with_lines(const Transaction& transaction) const {
    return with_transaction<std::int64_t>(
        *pool_, [&](SQLite::Database& db) { return insert_transaction_rows(db, transaction); });
}

// Rewrites without checking the period or a reversal. The list of dropped tags ends here; a caller
// that wants it uses replace_transaction_rows_in.
Result<void> SqliteJournalStore::replace_transaction_with_lines(const Transaction& transaction) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        auto replaced = replace_transaction_rows(db, transaction);
        if (!replaced) return std::unexpected(replaced.error());
        return {};
    });
}

// A single statement, which SQLite makes atomic by itself, so no transaction is opened around it.
// It succeeds whether or not the booking was there.
Result<void> SqliteJournalStore::delete_transaction(const std::string& company_id, std::int64_t id) const {
    return with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        delete_transaction_row(db, company_id, id);
        return {};
    });
}

// One sequence serves the whole company, so the journal and the year do not matter. The call uses
// the number up: with the counter at 41 it answers 42, and a booking inserted afterwards draws its
// own number, 43, and not the one handed out here.
Result<std::int64_t> SqliteJournalStore::next_transaction_id(const std::string& company_id,
                                                             const std::string& /*journal_id*/,
                                                             std::int32_t /*fiscal_year*/) const {
    return with_connection<std::int64_t>(
        *pool_, [&](SQLite::Database& db) { return draw_transaction_number(db, company_id); });
}

// For callers that combine the booking with other writes in one transaction of their own. That
// transaction must already be open on `db`: a refusal after the draw relies on the caller's
// rollback to give the number back.
Result<std::int64_t> SqliteJournalStore::insert_transaction_rows_in(SQLite::Database& db,
                                                                    const Transaction& transaction) {
    return insert_transaction_rows(db, transaction);
}

// Also runs inside the caller's transaction, and passes on the tags that lost their line, so that
// the caller can tell the user which ones went.
Result<std::vector<LineTag>> SqliteJournalStore::replace_transaction_rows_in(SQLite::Database& db,
                                                                            const Transaction& transaction) {
    return replace_transaction_rows(db, transaction);
}

namespace {
// Reads the status of the current row for the two period queries below, so that both treat an
// unknown text as a storage error in the same way.
Result<PeriodStatus> status_column(const SQLite::Statement& q) {
    auto text = columns::text(q, "status");
    if (!text) return std::unexpected(text.error());
    const auto status = period_status_from(*text);
    if (!status) return fail(CoreError::storage("Invalid period status: " + *text));
    return *status;
}
}  // namespace

// An empty list means that no period covers the date. Open and closed periods are both listed with
// their status, and the choice between them is left to the caller.
Result<std::vector<FiscalPeriodRef>> fiscal_periods_holding(SQLite::Database& db, const std::string& company_id,
                                                            const Date& date) {
    CachedStatement q(db, kPeriodsHoldingDate);
    columns::bind_text(*q, 1, company_id);
    columns::bind_date(*q, 2, date);
    std::vector<FiscalPeriodRef> out;
    while (q->executeStep()) {
        const auto year = q->getColumn(0).getInt64();
        const auto period = q->getColumn(1).getInt64();
        // Checked in 64 bits before the casts below, as a cast would hide the problem: period 256
        // would turn into 0 in eight bits and point at another period. One such row fails the
        // whole call.
        if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max() ||
            period < 0 || period > 255) {
            return fail(CoreError::storage("Invalid fiscal period in DB: " + std::to_string(year) + "/" +
                                           std::to_string(period)));
        }
        auto status = status_column(*q);
        if (!status) return std::unexpected(status.error());
        out.push_back({static_cast<std::int32_t>(year), static_cast<std::uint8_t>(period), *status});
    }
    return out;
}

// Separates three outcomes: an empty optional when the period has no row, its status when it has
// one, an error when the status does not read. ensure_period_open folds the first of these into
// success.
Result<std::optional<PeriodStatus>> fiscal_period_status(SQLite::Database& db, const std::string& company_id,
                                                         std::int32_t fiscal_year, std::uint8_t period_number) {
    CachedStatement q(db, kSelectPeriodStatus);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int>(fiscal_year));
    q->bind(3, static_cast<int>(period_number));
    if (!q->executeStep()) return std::optional<PeriodStatus>{};
    auto status = status_column(*q);
    if (!status) return std::unexpected(status.error());
    return std::optional<PeriodStatus>(*status);
}

// Like stored_period, but with the booking date and with an error for a date that does not read.
// The empty optional means that the booking does not exist.
Result<std::optional<StoredBookingPlace>> stored_booking_place(SQLite::Database& db, const std::string& company_id,
                                                               std::int64_t id) {
    CachedStatement q(db, kSelectStoredPlace);
    columns::bind_text(*q, 1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    if (!q->executeStep()) return std::optional<StoredBookingPlace>{};
    auto date = columns::date(*q, "date", kInvalidDate);
    if (!date) return std::unexpected(date.error());
    return std::optional<StoredBookingPlace>(StoredBookingPlace{*date, narrow_to_int32(q->getColumn(1).getInt64()),
                                                                narrow_to_period(q->getColumn(2).getInt64())});
}

namespace {
Result<std::vector<std::string>> missing_ids_checked(SQLite::Database& db, const char* exists_sql,
                                                     const std::string& company_id,
                                                     const std::vector<std::string>& ids) {
    // SQLiteCpp reports failures by throwing, and missing_ids lets that through. The three
    // functions below work directly on a caller's connection and promise a Result, so the
    // exception is turned into an error here.
    try {
        return missing_ids(db, exists_sql, company_id, ids);
    } catch (const std::exception& e) {
        return fail(storage_error_from(e));
    }
}
}  // namespace

// Answers the ids without a row, each once and in the order first seen; an empty answer means that
// all are known, and an empty request gives one too. The caller gets the full list, where
// ensure_references_exist names only the first.
Result<std::vector<std::string>> missing_ledger_accounts(SQLite::Database& db, const std::string& company_id,
                                                         const std::vector<std::string>& account_ids) {
    return missing_ids_checked(db, kAccountExists, company_id, account_ids);
}

Result<std::vector<std::string>> missing_journals(SQLite::Database& db, const std::string& company_id,
                                                  const std::vector<std::string>& journal_ids) {
    return missing_ids_checked(db, kJournalExists, company_id, journal_ids);
}

// A plain lookup without the exceptions that ensure_references_exist makes: an empty text is
// looked up like any other id, and the relations of a reversed booking are not excused. A caller
// has to leave out what should not count.
Result<std::vector<std::string>> missing_relations(SQLite::Database& db, const std::string& company_id,
                                                   const std::vector<std::string>& relation_ids) {
    return missing_ids_checked(db, kRelationExists, company_id, relation_ids);
}

// ---------------------------------------------------------------- period-guarded writes

Result<std::int64_t> SqliteJournalStore::book_transaction_in_open_period(const Transaction& transaction) const {
    return with_transaction<std::int64_t>(*pool_, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // Check and insert share one transaction, so the answer about the period still holds when
        // the rows are written. What is checked is the year and period the booking states, not the
        // period its date falls in.
        auto open = ensure_period_open(db, transaction.company_id, transaction.fiscal_year, transaction.period_number);
        if (!open) return std::unexpected(open.error());
        return insert_transaction_rows(db, transaction);
    });
}

Result<void> SqliteJournalStore::replace_transaction_in_open_period(const Transaction& transaction) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        // A booking that sits in a closed period stays as it is: closed books are not
        // changed by moving an entry out of them, just as they are not by deleting it.
        if (const auto stored = stored_period(db, transaction.company_id, transaction.id)) {
            // The old place is judged first. A booking stored in 2024/3, which is closed, is
            // refused even if its new content puts it in the open 2024/4. A booking that is not
            // stored has no old place and skips this step.
            auto stored_open = ensure_period_open(db, transaction.company_id, stored->first, stored->second);
            if (!stored_open) return stored_open;
        }
        // The new place must be open as well, or an entry could be moved into closed books from an
        // open period.
        auto open = ensure_period_open(db, transaction.company_id, transaction.fiscal_year, transaction.period_number);
        if (!open) return open;
        // A reversed booking and its storno are changed only by a new booking.
        if (auto unlinked = ensure_not_reversed_in(db, transaction.company_id, transaction.id); !unlinked) {
            return unlinked;
        }
        // All checks come before this first write. The tags that lost their line are not passed on
        // by this method; only an error is.
        auto replaced = replace_transaction_rows(db, transaction);
        if (!replaced) return std::unexpected(replaced.error());
        // What rests on the booking follows its new content, or keeps the old.
        return follow_booking_in(db, transaction.company_id, transaction.id, BookingFate::Changed);
    });
}

Result<void> SqliteJournalStore::delete_transaction_in_open_period(const std::string& company_id,
                                                                   std::int64_t id) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        // The caller gives only the key, so the period to check is the one in the database.
        const auto stored = stored_period(db, company_id, id);
        if (!stored) return {};  // nothing to delete
        auto open = ensure_period_open(db, company_id, stored->first, stored->second);
        if (!open) return open;
        // Both this check and the next step can refuse, and both run while the booking is still
        // stored, so a refusal leaves it in place.
        if (auto deletable = ensure_deletable_in(db, company_id, id); !deletable) return deletable;
        // Runs before the delete, the reverse of the replace above: there the dependents are
        // handled once the new content is written, here while the booking's row can still be read.
        if (auto followed = follow_booking_in(db, company_id, id, BookingFate::Deleted); !followed) return followed;
        delete_transaction_row(db, company_id, id);
        return {};
    });
}

}  // namespace vorandel::storage
