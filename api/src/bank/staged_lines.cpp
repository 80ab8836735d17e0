// The identity of a staged bank line and its insert into the inbox.
#include "vorandel/api/bank/staged_lines.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/digest.hpp"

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

void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

}  // namespace

std::string staged_line_identity(const StagedLine& line, std::int64_t ordinal) {
    std::string text = "staged-line;" + identity_texts(line);
    append_field(text, std::to_string(ordinal));
    return sha256_hex(text);
}

std::int64_t StagedLineOrdinals::next(const StagedLine& line) { return ++seen_[identity_texts(line)]; }

bool stage_line(SQLite::Database& db, const StagedLine& line, std::int64_t ordinal,
                const std::optional<std::string>& source_ref) {
    SQLite::Statement q(db,
                        "INSERT OR IGNORE INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
                        "description, counterparty_name, counterparty_iban, bank_account_iban, suggested_account_id, "
                        "suggested_relation_id, suggested_invoice_ref, dedup_hash, currency, line_ordinal, reference) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    q.bind(1, line.company_id);
    q.bind(2, line.date);
    q.bind(3, line.amount);
    q.bind(4, line.direction);
    q.bind(5, line.description);
    bind_optional(q, 6, line.counterparty_name);
    bind_optional(q, 7, line.counterparty_iban);
    q.bind(8, line.account);
    bind_optional(q, 9, line.suggested_account_id);
    bind_optional(q, 10, line.suggested_relation_id);
    bind_optional(q, 11, line.suggested_invoice_ref);
    q.bind(12, source_ref ? *source_ref : staged_line_identity(line, ordinal));
    q.bind(13, line.currency);
    q.bind(14, ordinal);
    bind_optional(q, 15, line.reference);
    return q.exec() == 1;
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
    SQLite::Statement q(db, "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
                            "booked_at = datetime('now') WHERE company_id = ?2 AND id = ?3 AND status = 'unbooked'");
    q.bind(1, transaction_id);
    q.bind(2, company_id);
    q.bind(3, id);
    return q.exec() == 1;
}

}  // namespace vorandel::api::bank
