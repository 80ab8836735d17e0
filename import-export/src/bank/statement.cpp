/*
 * Builds compact JSON text for a bank statement file, appending to a std::string without a JSON
 * library. Data flows down from bank_statement_file_json through bank_statement_json to
 * bank_entry_json, and each returns a complete object that its caller splices in. The helpers
 * share no state except the output string passed to them, so calls must run in the order the text
 * should appear.
 */
#include "vorandel/import_export/bank/statement.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorandel::bank {

const char* to_string(SourceFormat f) {
    switch (f) {
        case SourceFormat::Camt053: return "Camt053";
        case SourceFormat::Mt940: return "Mt940";
        case SourceFormat::Csv: return "Csv";
    }
    // Reached only when f holds a value outside the three cases. With no default in the switch, a
    // compiler can still warn about an unhandled enumerator.
    return "Csv";
}

const char* to_string(CreditDebit cd) { return cd == CreditDebit::Credit ? "Credit" : "Debit"; }

namespace {

// Bytes from 0x80 up are copied unchanged, so UTF-8 text survives, but s must already be valid
// UTF-8 for the result to be valid JSON.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test
        // as a control character.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// An absent value becomes null, while a present but empty string becomes "", so readers can tell
// them apart.
void put_opt(std::string& out, const std::optional<std::string>& s) {
    if (s) put_string(out, *s); else out += "null";
}

void put_date(std::string& out, const std::optional<Date>& d) {
    if (d) put_string(out, format_date(*d)); else out += "null";
}

// k is written without escaping, so it must hold no quotes or backslashes. Pass first = true for
// an object's opening member, or a stray comma follows the brace.
void key(std::string& out, const char* k, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += k;
    out += "\":";
}

std::string float_text(float f) {
    // Shortest text that reads back as the same 32-bit float (0.8 stays 0.8, not 0.800000011).
    char buf[32];
    // Nine significant digits are enough to identify any finite float. For 0.85f, precision 1
    // gives 0.9, which reads back differently, and precision 2 gives 0.85, which ends the loop.
    for (int prec = 1; prec <= 9; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(f));
        if (std::strtof(buf, nullptr) == f) break;
    }
    return buf;
}

}  // namespace

std::string bank_entry_json(const BankEntry& e) {
    std::string out = "{";
    key(out, "entry_id", true); put_opt(out, e.entry_id);
    key(out, "date"); put_string(out, format_date(e.date));
    key(out, "value_date"); put_date(out, e.value_date);
    // Quoted, so a reader that parses JSON numbers as doubles cannot round the amount.
    key(out, "amount"); put_string(out, e.amount.to_string());
    key(out, "credit_debit"); put_string(out, to_string(e.credit_debit));
    key(out, "counterparty_name"); put_opt(out, e.counterparty_name);
    key(out, "counterparty_iban"); put_opt(out, e.counterparty_iban);
    key(out, "counterparty_bic"); put_opt(out, e.counterparty_bic);
    key(out, "description"); put_string(out, e.description);
    key(out, "reference"); put_opt(out, e.reference);
    key(out, "transaction_type"); put_opt(out, e.transaction_type);
    key(out, "matched_relation_id"); put_opt(out, e.matched_relation_id);
    key(out, "matched_account_id"); put_opt(out, e.matched_account_id);
    key(out, "match_confidence"); out += float_text(e.match_confidence);
    key(out, "booked"); out += e.booked ? "true" : "false";
    // Unlike the optionals above, these last two keys are left out entirely when unset instead of
    // being written as null.
    if (e.matched_invoice_ref) { key(out, "matched_invoice_ref"); put_string(out, *e.matched_invoice_ref); }
    if (e.match_open_item_reason) { key(out, "match_open_item_reason"); put_string(out, *e.match_open_item_reason); }
    out += '}';
    return out;
}

std::string bank_statement_json(const BankStatement& s) {
    std::string out = "{";
    key(out, "account_iban", true); put_string(out, s.account_iban);
    key(out, "account_name"); put_opt(out, s.account_name);
    key(out, "currency"); put_string(out, s.currency);
    key(out, "opening_balance"); put_string(out, s.opening_balance.to_string());
    key(out, "closing_balance"); put_string(out, s.closing_balance.to_string());
    key(out, "from_date"); put_date(out, s.from_date);
    key(out, "to_date"); put_date(out, s.to_date);
    key(out, "entries"); out += '[';
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        if (i) out += ',';
        out += bank_entry_json(s.entries[i]);
    }
    out += "]}";
    return out;
}

std::string bank_statement_file_json(const BankStatementFile& f) {
    std::string out = "{\"statements\":[";
    // No statements yields an empty array, and source_format still follows it.
    for (std::size_t i = 0; i < f.statements.size(); ++i) {
        if (i) out += ',';
        out += bank_statement_json(f.statements[i]);
    }
    out += "],\"source_format\":";
    put_string(out, to_string(f.source_format));
    out += '}';
    return out;
}

}  // namespace vorandel::bank
