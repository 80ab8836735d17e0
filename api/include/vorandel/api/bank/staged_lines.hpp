#pragma once
// What identifies a staged bank line. Statement uploads and bank feeds stage their lines
// through here, and the booking of staged lines finds a line by its id or its texts, so a
// line is never staged twice and never lost.
//
// A line read from a statement file is identified by its company, its account (the
// statement's own IBAN), its record as the bank wrote it (see statement_line_record) and its
// ordinal: its place among the lines of that account with the same record in one file (1
// for the first, 2 for the second, ...). What the readers make of a record (its date, its
// description, its counterparty) is no part of it, so a line read better by a later build
// is the line staged before, and the same line in a daily and a monthly download of the
// same bank is one line. A bank feed's line is identified by the provider's own
// transaction id (and, as before, by its texts and its place among the identical lines of
// one reading).
//
// Lines staged before lines were identified by their records carry the digest of the texts
// an older reading made of them (identified_by NULL). An upload that finds no line with a
// line's identity recognises such an older line of the same account, amount and direction
// dated on the line's booking or value date, before it stages a new one: the older line
// takes the identity and keeps its status and booking.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace vorandel::bank {
enum class SourceFormat;
struct BankEntry;
}  // namespace vorandel::bank

namespace vorandel::api::bank {

// A bank line as it is staged.
struct StagedLine {
    std::string company_id;
    std::string account;
    std::string date;
    std::string amount;
    std::string direction;
    std::string description;
    std::optional<std::string> counterparty_name;
    std::optional<std::string> counterparty_iban;
    std::string currency;
    // Suggestions made for the line when its file was read; a feed makes none.
    std::optional<std::string> suggested_account_id;
    std::optional<std::string> suggested_relation_id;
    std::optional<std::string> suggested_invoice_ref;
    // The payment reference the file gives the line (a creditor's reference); stored with
    // the line, not part of what identifies it.
    std::optional<std::string> reference;
    // The line's record as its bank wrote it (statement_line_record); empty for a feed's
    // line, which its transaction id identifies.
    std::string record;
    // The value date the file gives the line, "%Y-%m-%d"; not stored. An older line dated
    // on it is recognised as this line.
    std::optional<std::string> value_date;
};

// The record of a line read from a statement file, as it identifies the line: MT940 its
// :61: line and the :86: lines after it without line endings and blanks (so a bank's other
// wrap of the same text is the same record); CAMT.053 the bank's own entry reference
// (AcctSvcrRef) with the entry's amount and direction, or where the bank gives none (or
// "NONREF", "NOTPROVIDED") the Ntry element as written without the white space between its
// elements; CSV the row as written without the blanks around it. Each starts with its
// format.
std::string statement_line_record(vorandel::bank::SourceFormat format, const vorandel::bank::BankEntry& entry);

// The SHA-256 (lower-case hex) of the line's identity: its company, account and record and
// its ordinal, each preceded by its length so that no two identities share a digest (a line
// without a record: its texts in place of the record). Stored as the line's dedup_hash.
std::string staged_line_identity(const StagedLine& line, std::int64_t ordinal);

// Numbers the lines of one file or one feed reading among the lines of the same account
// with the same record (without a record: the same texts), in the order they come.
class StagedLineOrdinals {
public:
    // 1 for the first such line, 2 for the second, ...
    std::int64_t next(const StagedLine& line);

private:
    // Keyed by the digest of what makes lines the same, not by their records: a file of
    // many lines keeps a small key per distinct line.
    std::map<std::string, std::int64_t> seen_;
};

// What staging a line read from a file did.
enum class StagedAs {
    New,           // stored as a new unbooked line
    Recognised,    // the company has the line already (whatever its status)
    OlderLine,     // an older line staged before lines had their record, now identified
};

// Stages a line read from a statement file as the ordinal-th line with its record: the
// company's line with that identity, else an older line it recognises (the first in the
// order staged among those of the line's account, amount and direction dated on its
// booking or value date, one with the line's texts first), else a new line. An older line
// takes the identity and keeps its status and booking; while it is unbooked it also takes
// the line's reading (date, amount, texts, suggestions). Runs on the caller's connection,
// inside the caller's write transaction, so the lines of a file are recognised in the
// file's order; a database refusal throws.
StagedAs stage_statement_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal);
// The same with the line's identity worked out beforehand (staged_line_identity of the line
// and its ordinal), so that the line's record need not be kept until it is staged.
StagedAs stage_statement_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal,
                              const std::string& identity);

// Stages a feed's line unless the company has the line staged under `source_ref` (the
// feed's own reference of the transaction) already, or a feed's line with the same texts
// (as in staged_line_identity) and ordinal. True when it was stored. Runs on the
// caller's connection, inside the caller's write transaction; a database refusal throws.
bool stage_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal, const std::string& source_ref);

// A staged line as the booking sees it.
struct StagedLineState {
    std::int64_t id = 0;
    std::string status;
    std::string currency;
    std::string date;
    std::string amount;
    std::string direction;
};
// The company's line with this id; none when the company has no such line.
std::optional<StagedLineState> find_staged_line(SQLite::Database& db, const std::string& company_id,
                                                std::int64_t id);
// The company's lines, on any account and of any status, with these texts as stored
// (date, amount text, direction, description), in the order they were staged.
std::vector<StagedLineState> find_staged_lines(SQLite::Database& db, const std::string& company_id,
                                               const std::string& date, const std::string& amount,
                                               const std::string& direction, const std::string& description);
// Marks one unbooked line booked by the stored transaction, on the account of the
// transaction's first line on the bank's side (a debit for money received); false when it
// was not unbooked. The line stays booked while that booking stands and moves that account
// by the line's amount (storage::follow_booking_in gives it back otherwise).
bool mark_staged_line_booked(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                             std::int64_t transaction_id);

}  // namespace vorandel::api::bank
