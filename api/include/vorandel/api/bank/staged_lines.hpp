#pragma once
// What identifies a staged bank line. Statement uploads and bank feeds stage their lines
// through here, and the booking of staged lines finds a line by the same texts, so a line
// is never staged twice and never lost.
//
// A line is identified by its company, its account (the statement's own IBAN; a feed's
// account identifier), its texts as stored (booking date "%Y-%m-%d", the unsigned amount
// text with the scale it was read with, direction "Debit" or "Credit", description,
// counterparty name and IBAN, currency; an absent account or counterparty counts as the
// empty text) and its ordinal: its place among the lines with those same texts in one
// file or one feed reading (1 for the first, 2 for the second, ...). Two identical card
// payments of one day are therefore two lines, while the same file read again, or a later
// download covering the same day, finds each of its lines staged already: its n-th
// identical line is the n-th staged one. The same line on another account is another line.
// The unique index idx_bank_staging_line_identity holds these columns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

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
};

// The SHA-256 (lower-case hex) of the line's identity: its texts as above and its ordinal,
// each text preceded by its length so that no two identities share a digest. Stored as the
// line's dedup_hash.
std::string staged_line_identity(const StagedLine& line, std::int64_t ordinal);

// Numbers the lines of one file or one feed reading among their identical lines, in the
// order they come.
class StagedLineOrdinals {
public:
    // 1 for the first line with these texts, 2 for the second, ...
    std::int64_t next(const StagedLine& line);

private:
    std::map<std::string, std::int64_t> seen_;
};

// Stages the line as its ordinal-th identical line unless the company has that line
// already (whatever its status), or a line staged under `source_ref` (a feed's own
// reference of the transaction). True when it was stored. Runs on the caller's
// connection, inside the caller's write transaction; a database refusal throws.
bool stage_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal,
                const std::optional<std::string>& source_ref = std::nullopt);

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
// Marks one unbooked line booked by the transaction; false when it was not unbooked.
bool mark_staged_line_booked(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                             std::int64_t transaction_id);

}  // namespace vorandel::api::bank
