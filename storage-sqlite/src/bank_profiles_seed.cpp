/*
 * Fills the bank_profiles table with the built-in download layouts, one row for each entry of
 * BUILTIN_BANK_PROFILES. The entries are constants in the program; seed_bank_profiles walks them
 * in array order and runs one insert for each through the pool. A row that is already there stays
 * as it is, so seeding can be repeated. An entry, the column list and the bind positions describe
 * the same seventeen values, so a new field has to be added to all of them.
 */
#include "vorandel/storage/bank_profiles_seed.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace vorandel::storage {

namespace {
// Marks a column that a layout does not have; bind_optional turns it into NULL. Entries with
// signed amounts have it for the credit/debit column, while "ing", "knab" and "triodos" name a
// real column there (5, 3 and 3).
constexpr std::optional<int> none = std::nullopt;
}  // namespace

// The CAMT.053 entry names the XML statement format; its columns are the table defaults. The
// bank layouts are those of the banks' own downloads.
const std::array<BuiltinBankProfile, 10> BUILTIN_BANK_PROFILES = {{
    {"camt053", "CAMT.053 (XML)", "Standard XML format, all Dutch banks", ",", true, 0, "%Y-%m-%d", 1, 2, none, none,
     none, true, none, 0, "\"", ""},
    {"ing", "ING Bank", "Semicolon- or comma-separated, date YYYYMMDD, Af/Bij column", ";,", true, 0, "%Y%m%d", 6, 8, 1,
     3, none, false, 5, 0, "\"", ""},
    {"rabo", "Rabobank", "Comma-separated and quoted, header line, signed amounts with a decimal comma", ",", true, 4,
     "%Y-%m-%d", 6, 19, 9, 8, none, true, none, 0, "\"", ""},
    {"abn", "ABN AMRO", "TXT download (.TAB): tab-separated, no header, date YYYYMMDD, signed amounts", "\t", false, 2,
     "%Y%m%d", 6, 7, none, none, none, true, none, 0, "\"", ""},
    {"knab", "KNAB", "Title line, then a semicolon-separated header; date DD-MM-YYYY, CreditDebet column", ";", true,
     1, "%d-%m-%Y", 4, 9, 6, 5, 14, false, 3, 1, "\"", ""},
    {"sns", "SNS Bank", "Comma-separated, no header, date DD-MM-YYYY, signed amounts, texts in single quotes", ",",
     false, 0, "%d-%m-%Y", 10, 17, 3, 2, none, true, none, 0, "'", ""},
    {"asn", "ASN Bank",
     "Comma-separated, no header, date DD-MM-YYYY, signed amounts, texts in single quotes (as SNS Bank)", ",", false,
     0, "%d-%m-%Y", 10, 17, 3, 2, none, true, none, 0, "'", ""},
    {"triodos", "Triodos Bank",
     "Comma-separated and quoted, no header, Debet/Credit column, thousands dots, counter account \"BIC IBAN\"", ",",
     false, 0, "%d-%m-%Y", 2, 7, 4, 5, none, false, 3, 0, "\"", "."},
    {"bunq", "bunq", "Semicolon-separated and quoted, header line, signed amounts with thousands dots", ";", true, 0,
     "%Y-%m-%d", 2, 6, 5, 4, none, true, none, 0, "\"", "."},
    {"regiobank", "RegioBank",
     "Comma-separated, no header, date DD-MM-YYYY, signed amounts, texts in single quotes (as SNS Bank)", ",", false,
     0, "%d-%m-%Y", 10, 17, 3, 2, none, true, none, 0, "'", ""},
}};

namespace {

// Keeps an absent column apart from column 0, which is a real position: "camt053" has its date
// there.
void bind_optional(SQLite::Statement& q, int index, const std::optional<int>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);  // NULL
    }
}

}  // namespace

// Stops at the first profile that fails and returns its error, so later entries are not tried.
Result<void> seed_bank_profiles(Pool& pool) {
    for (const auto& p : BUILTIN_BANK_PROFILES) {
        auto r = with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            // OR IGNORE skips a row that breaks a uniqueness constraint instead of failing. An
            // edited entry therefore does not update a row stored earlier under the same unique
            // key. The eighteenth column, is_builtin, is the literal 1 and has no bind.
            SQLite::Statement q(
                db,
                "INSERT OR IGNORE INTO bank_profiles (id, name, description, delimiter, has_header, date_column, "
                "date_format, amount_column, description_column, counterparty_name_column, counterparty_iban_column, "
                "reference_column, amount_is_signed, credit_debit_column, skip_lines, quote, thousands_mark, "
                "is_builtin) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,1)");
            q.bind(1, std::string(p.id));
            q.bind(2, std::string(p.name));
            q.bind(3, std::string(p.description));
            q.bind(4, std::string(p.delimiter));
            q.bind(5, p.has_header ? 1 : 0);
            q.bind(6, p.date_column);
            q.bind(7, std::string(p.date_format));
            q.bind(8, p.amount_column);
            q.bind(9, p.description_column);
            bind_optional(q, 10, p.counterparty_name_column);
            bind_optional(q, 11, p.counterparty_iban_column);
            bind_optional(q, 12, p.reference_column);
            q.bind(13, p.amount_is_signed ? 1 : 0);
            bind_optional(q, 14, p.credit_debit_column);
            q.bind(15, p.skip_lines);
            q.bind(16, std::string(p.quote));
            q.bind(17, std::string(p.thousands_mark));
            // The number of inserted rows is not looked at: 0 for a skipped profile counts as
            // success.
            q.exec();
            return {};
        });
        if (!r) return r;
    }
    return {};
}

}  // namespace vorandel::storage
