/*
 * Builds SQLite database files in an older state by replaying the storage layer's own migration
 * scripts up to a chosen one and stamping the schema version. A second step opens such a file
 * again and fills it with sample books, nearly all of them generated by SQL from number series.
 * The schema has to be finished and its connection closed before the books go in, which the
 * nesting of the two functions takes care of.
 */
#include "older_schema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>
#include <string>

#include "vorandel/storage/database.hpp"
#include "vorandel/storage/migrations.hpp"

namespace vorandel::test_support {

void write_older_schema(const std::filesystem::path& file, std::string_view last, int user_version) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA foreign_keys = ON");
    for (const auto& script : storage::migrations()) {
        // Numbers are compared as text, which holds while they are padded to one width: "067"
        // sorts before "068". Stopping at the first higher number relies on the list being in
        // ascending order.
        if (script.number > last) break;
        for (const std::string& statement : storage::split_sql_statements(script.text)) {
            // The try wraps one statement, not the script, so a statement passed over does not
            // take the rest of its script with it.
            try {
                db.exec(statement);
            } catch (const SQLite::Exception& e) {
                // The earlier builds passed these over just as this one does.
                if (!storage::is_already_applied_error(e.what())) {
                    throw std::runtime_error(std::string(script.file_name) + ": " + e.what() + "\n" + statement);
                }
            }
        }
    }
    db.exec("PRAGMA user_version = " + std::to_string(user_version));
    // The checkpoint moves the logged pages into the main file and empties the log; leaving WAL
    // mode then removes the side files, so the one file can be copied or opened alone.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.exec("PRAGMA journal_mode = DELETE");
}

void write_older_books(const std::filesystem::path& file, int bookings_per_company) {
    write_older_schema(file, "067");
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    // Set before the transaction opens, because SQLite refuses to change this level inside one.
    db.exec("PRAGMA synchronous = OFF");
    // Rolls back on destruction unless committed, so a failing insert leaves the schema without
    // half the books.
    SQLite::Transaction all(db);
    db.exec(R"(
        INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), ('acme', 'Acme'), ('beta', 'Beta');
        INSERT INTO ledger_accounts (company_id, id, description, account_type)
            SELECT c.id, a.id, a.d, a.t FROM companies c,
                (SELECT '1300' AS id, 'Debiteuren' AS d, 'Balance' AS t UNION ALL SELECT '8000', 'Omzet', 'ProfitLoss') a;
        INSERT INTO journals (company_id, id, description, journal_type) SELECT id, 'VRK', 'Verkoop', 'Sales' FROM companies;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 155)
        INSERT INTO relations (company_id, id, name) SELECT c.id, 'R' || i, 'Klant ' || i FROM n, companies c;
        INSERT INTO settings (company_id, key, value) VALUES ('default', 'company_name', 'Mijn Administratie');
        INSERT INTO users (id, username, password_hash, display_name, role)
            VALUES ('u1', 'boekhouder', 'x', 'Boekhouder', 'Boekhouder');
    )");
    // Booking i gets its month from i % 12 and its day from i % 28, so the day stays within 1 to
    // 28 and exists in each month. Booking 3 falls on 2024-04-04 in period 4, booking 155 on
    // 2024-12-16 in period 12. The series starts at 1 before the bound is looked at.
    SQLite::Statement bookings(db,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                               "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                               "fiscal_year, date) SELECT c.id, i, 'VRK', 'Factuur ' || i, (i % 12) + 1, 2024, "
                               "printf('2024-%02d-%02d', (i % 12) + 1, (i % 28) + 1) FROM n, companies c");
    bookings.bind(1, bookings_per_company);
    bookings.exec();
    // Both lines of a booking carry the same amount, so it balances. Booking 3 becomes 3.21 on
    // relation R4 with invoice F3, the amount and number that the staged bank line of "default"
    // names. Relations wrap within the 155 that exist: booking 154 goes to R155 and booking 155 to
    // R1.
    db.exec(R"(
        INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description,
                                       amount, debit_credit, relation_id, invoice_ref)
            SELECT company_id, id, 1, '1300', date, description, (id % 500) || '.21', 'Debit', 'R' || ((id % 155) + 1),
                   'F' || id FROM transactions;
        INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description,
                                       amount, debit_credit)
            SELECT company_id, id, 2, '8000', date, description, (id % 500) || '.21', 'Credit' FROM transactions;
        INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash)
            VALUES ('default', '2024-03-20', '3.21', 'Credit', 'Betaling F3', 'h1');
    )");
    all.commit();
}

}  // namespace vorandel::test_support
