// The identity of a staged bank line and its insert into the inbox.
#include "vorandel/api/bank/staged_lines.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/digest.hpp"
#include "vorandel/import_export/bank/statement.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::bank {

namespace {

void append_field(std::string& out, std::string_view text) {
    out.append(std::to_string(text.size())).append(":").append(text).append(";");
}

// The identifying texts, each as "<length>:<bytes>;", in a fixed order. Every field is read
// in place from the line itself: no temporary string is viewed past its own statement.
std::string identity_texts(const StagedLine& line) {
    static const std::string none;
    std::string out;
    for (const std::string* text :
         {&line.company_id, &line.account, &line.date, &line.amount, &line.direction, &line.description,
          line.counterparty_name ? &*line.counterparty_name : &none,
          line.counterparty_iban ? &*line.counterparty_iban : &none, &line.currency}) {
        append_field(out, *text);
    }
    return out;
}

// The record's identifying part: company, account and record, or without a record the texts.
std::string identity_record(const StagedLine& line) {
    if (line.record.empty()) return "staged-line;" + identity_texts(line);
    std::string out = "staged-record;";
    for (const std::string* text : {&line.company_id, &line.account, &line.record}) append_field(out, *text);
    return out;
}

void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

bool is_blank_or_line_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// MT940: the record without its line endings and without any blank, so that the same
// record cut at another width, or with blanks at the ends of its lines, is the same.
std::string mt940_record(std::string_view written) {
    std::string out;
    for (const char c : written) {
        if (!is_blank_or_line_end(c)) out += c;
    }
    return out;
}

// CAMT.053: the element as written without the white space between two of its tags.
std::string camt_record(std::string_view written) {
    std::string out;
    std::size_t i = 0;
    while (i < written.size()) {
        if (!is_blank_or_line_end(written[i])) {
            out += written[i++];
            continue;
        }
        std::size_t end = i;
        while (end < written.size() && is_blank_or_line_end(written[end])) ++end;
        const bool between_tags = (out.empty() || out.back() == '>') && (end == written.size() || written[end] == '<');
        if (!between_tags) out.append(written.substr(i, end - i));
        i = end;
    }
    return out;
}

// An entry reference that names no entry.
bool placeholder_reference(std::string_view ref) {
    const auto lower = ascii_lower(ref);
    return lower == "nonref" || lower == "notprovided";
}

// A line's reading (statement_date to reference) is bound as ?1 to ?10 by bind_reading,
// in the insert of a new line and in the update of an older one alike.
constexpr const char* kInsertLine =
    "INSERT OR IGNORE INTO bank_staging_lines (statement_date, amount, description, counterparty_name, "
    "counterparty_iban, suggested_account_id, suggested_relation_id, suggested_invoice_ref, currency, reference, "
    "company_id, debit_credit, bank_account_iban, dedup_hash, line_ordinal, identified_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr const char* kUpdateUnbookedReading =
    "UPDATE bank_staging_lines SET statement_date = ?1, amount = ?2, description = ?3, counterparty_name = ?4, "
    "counterparty_iban = ?5, suggested_account_id = ?6, suggested_relation_id = ?7, suggested_invoice_ref = ?8, "
    "currency = ?9, reference = ?10 WHERE id = ?11 AND status = 'unbooked'";

void bind_reading(SQLite::Statement& q, const StagedLine& line) {
    q.bind(1, line.date);
    q.bind(2, line.amount);
    q.bind(3, line.description);
    bind_optional(q, 4, line.counterparty_name);
    bind_optional(q, 5, line.counterparty_iban);
    bind_optional(q, 6, line.suggested_account_id);
    bind_optional(q, 7, line.suggested_relation_id);
    bind_optional(q, 8, line.suggested_invoice_ref);
    q.bind(9, line.currency);
    bind_optional(q, 10, line.reference);
}

// The insert of a new line; false when the company has its identity already.
bool insert_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal, const std::string& identity,
                 const char* identified_by) {
    SQLite::Statement q(db, kInsertLine);
    bind_reading(q, line);
    q.bind(11, line.company_id);
    q.bind(12, line.direction);
    q.bind(13, line.account);
    q.bind(14, identity);
    q.bind(15, ordinal);
    q.bind(16, identified_by);
    return q.exec() == 1;
}

// The older line (staged before lines had their record) that `line` is: of its account,
// amount and direction, dated on its booking or value date; one with its description first,
// then the first staged. None when there is none.
std::optional<std::int64_t> older_line(SQLite::Database& db, const StagedLine& line) {
    const auto amount = Decimal::parse_exact(line.amount);
    if (!amount) return std::nullopt;
    SQLite::Statement q(db, "SELECT id, amount, description FROM bank_staging_lines WHERE company_id = ?1 AND "
                            "identified_by IS NULL AND COALESCE(bank_account_iban, '') = ?2 AND debit_credit = ?3 AND "
                            "statement_date IN (?4, ?5) ORDER BY id");
    q.bind(1, line.company_id);
    q.bind(2, line.account);
    q.bind(3, line.direction);
    q.bind(4, line.date);
    q.bind(5, line.value_date.value_or(line.date));
    std::optional<std::int64_t> first;
    while (q.executeStep()) {
        // Amounts are compared as numbers: an older reading may have written another scale.
        const auto stored = Decimal::parse_exact(q.getColumn(1).getString());
        if (!stored || *stored != *amount) continue;
        const auto id = q.getColumn(0).getInt64();
        if (q.getColumn(2).getString() == line.description) return id;
        if (!first) first = id;
    }
    return first;
}

// The older line takes the identity; while it is unbooked, also the line's reading.
void identify_older_line(SQLite::Database& db, std::int64_t id, const StagedLine& line, std::int64_t ordinal,
                         const std::string& identity) {
    SQLite::Statement q(db, "UPDATE bank_staging_lines SET dedup_hash = ?1, line_ordinal = ?2, identified_by = "
                            "'record' WHERE id = ?3 AND identified_by IS NULL");
    q.bind(1, identity);
    q.bind(2, ordinal);
    q.bind(3, id);
    if (q.exec() != 1) throw SQLite::Exception("older staged line " + std::to_string(id) + " changed meanwhile");
    SQLite::Statement read(db, kUpdateUnbookedReading);
    bind_reading(read, line);
    read.bind(11, id);
    read.exec();
}

}  // namespace

std::string statement_line_record(vorandel::bank::SourceFormat format, const vorandel::bank::BankEntry& entry) {
    using vorandel::bank::SourceFormat;
    switch (format) {
        case SourceFormat::Mt940:
            return "mt940:" + mt940_record(entry.record);
        case SourceFormat::Camt053:
            if (entry.entry_id && !entry.entry_id->empty() && !placeholder_reference(*entry.entry_id)) {
                std::string out = "camt053-ref:";
                append_field(out, *entry.entry_id);
                append_field(out, entry.amount.to_string());
                append_field(out, vorandel::bank::to_string(entry.credit_debit));
                return out;
            }
            return "camt053:" + camt_record(entry.record);
        case SourceFormat::Csv:
            return "csv:" + std::string(trim_unicode_space(entry.record));
    }
    return {};
}

std::string staged_line_identity(const StagedLine& line, std::int64_t ordinal) {
    std::string text = identity_record(line);
    append_field(text, std::to_string(ordinal));
    return sha256_hex(text);
}

std::int64_t StagedLineOrdinals::next(const StagedLine& line) {
    // The first fifteen bytes of the SHA-256 digest (120 bits, short enough to be kept
    // within the key itself): two different lines never meet on it.
    const auto digest = sha256(identity_record(line));
    return ++seen_[std::string(reinterpret_cast<const char*>(digest.data()), 15)];
}

StagedAs stage_statement_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal) {
    return stage_statement_line(db, line, ordinal, staged_line_identity(line, ordinal));
}

StagedAs stage_statement_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal,
                              const std::string& identity) {
    SQLite::Statement known(db, "SELECT 1 FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash = ?2");
    known.bind(1, line.company_id);
    known.bind(2, identity);
    if (known.executeStep()) return StagedAs::Recognised;
    if (const auto older = older_line(db, line)) {
        identify_older_line(db, *older, line, ordinal, identity);
        return StagedAs::OlderLine;
    }
    return insert_line(db, line, ordinal, identity, "record") ? StagedAs::New : StagedAs::Recognised;
}

bool stage_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal, const std::string& source_ref) {
    return insert_line(db, line, ordinal, source_ref, "feed");
}

namespace {
StagedLineState state_from_row(SQLite::Statement& q) {
    StagedLineState out;
    out.id = q.getColumn(0).getInt64();
    out.status = q.getColumn(1).getString();
    out.currency = q.getColumn(2).getString();
    out.date = q.getColumn(3).getString();
    out.amount = q.getColumn(4).getString();
    out.direction = q.getColumn(5).getString();
    return out;
}
}  // namespace

std::optional<StagedLineState> find_staged_line(SQLite::Database& db, const std::string& company_id,
                                                std::int64_t id) {
    SQLite::Statement q(db, "SELECT id, status, currency, statement_date, amount, debit_credit FROM bank_staging_lines "
                            "WHERE company_id = ?1 AND id = ?2");
    q.bind(1, company_id);
    q.bind(2, id);
    if (!q.executeStep()) return std::nullopt;
    return state_from_row(q);
}

std::vector<StagedLineState> find_staged_lines(SQLite::Database& db, const std::string& company_id,
                                               const std::string& date, const std::string& amount,
                                               const std::string& direction, const std::string& description) {
    SQLite::Statement q(db, "SELECT id, status, currency, statement_date, amount, debit_credit FROM bank_staging_lines "
                            "WHERE company_id = ?1 AND statement_date = ?2 AND amount = ?3 AND debit_credit = ?4 AND "
                            "description = ?5 ORDER BY id");
    q.bind(1, company_id);
    q.bind(2, date);
    q.bind(3, amount);
    q.bind(4, direction);
    q.bind(5, description);
    std::vector<StagedLineState> out;
    while (q.executeStep()) out.push_back(state_from_row(q));
    return out;
}

bool mark_staged_line_booked(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                             std::int64_t transaction_id) {
    // The account is the booking's first line on the bank's side: the bank line of a booked
    // entry, or of a payout's draft.
    SQLite::Statement q(db, "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
                            "booked_at = datetime('now'), booked_account_id = "
                            "(SELECT tl.account_id FROM transaction_lines tl WHERE tl.company_id = ?2 AND "
                            "tl.transaction_id = ?1 AND tl.debit_credit = CASE bank_staging_lines.debit_credit WHEN "
                            "'Credit' THEN 'Debit' ELSE 'Credit' END ORDER BY tl.line_nr LIMIT 1) "
                            "WHERE company_id = ?2 AND id = ?3 AND status = 'unbooked'");
    q.bind(1, transaction_id);
    q.bind(2, company_id);
    q.bind(3, id);
    return q.exec() == 1;
}

}  // namespace vorandel::api::bank
