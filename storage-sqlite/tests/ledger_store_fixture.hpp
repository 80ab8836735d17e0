/*
 * Gives a test its own SQLite file for as long as one object lives: the constructor sets it up and
 * the destructor throws it away. The helpers write and read plain SQL through the same pool the
 * stores are built on, so a test can check a store against rows that store did not write. Bookings
 * are built in two steps, first the entry and then its lines, because a line takes its fiscal
 * year, period and posted state from its entry.
 */
#pragma once
// A migrated temporary database with the companies "default", "system", "acme" and
// "beta", and small helpers to write rows with plain SQL.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"

namespace ledger_store_testing {

using vorandel::Result;
using vorandel::storage::Pool;
using vorandel::storage::PoolHandle;

// Meant as a local variable, declared before the stores that use it. Locals are destroyed in
// reverse order, so the stores are gone before the directory is deleted.
class StoreDb {
public:
    StoreDb() {
        std::random_device rd;
        // Two random numbers in the name keep tests that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("vorandel-ledger-store-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        pool = vorandel::storage::open_database("sqlite:" + (dir_ / "x.db").string()).value();
        // The tables must exist before the company rows go in. The checks are EXPECT because
        // gtest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(vorandel::storage::migrate(*pool));
        for (const char* id : {"default", "system", "acme", "beta"}) {
            EXPECT_TRUE(vorandel::storage::ensure_company_row(*pool, id, id).has_value());
        }
    }
    ~StoreDb() {
        // The pool goes first, since some platforms refuse to delete a file that is still open.
        pool.reset();
        // With an error code the removal reports a failure here instead of throwing out of the
        // destructor, which would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would delete the same directory a second time, under the object still using it.
    StoreDb(const StoreDb&) = delete;
    StoreDb& operator=(const StoreDb&) = delete;

    // Runs SQL on one connection (several statements allowed); a failure fails the test.
    void exec(const std::string& sql) {
        auto r = vorandel::storage::with_connection<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
            db.exec(sql);
            return {};
        });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << "\n  in: " << sql;
    }

    // Writes rows that the schema's CHECK constraints would refuse (damaged data).
    void exec_unchecked(const std::string& sql) {
        exec("PRAGMA ignore_check_constraints = ON; " + sql + "; PRAGMA ignore_check_constraints = OFF");
    }

    // The query must yield a row, as COUNT(*) does. A failure gives -1, which no count can equal.
    std::int64_t scalar(const std::string& sql) {
        auto r = vorandel::storage::with_connection<std::int64_t>(
            *pool, [&](SQLite::Database& db) -> Result<std::int64_t> { return db.execAndGet(sql).getInt64(); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << "\n  in: " << sql;
        return r.value_or(-1);
    }

    void set_setting(const std::string& company, const std::string& key, const std::string& value) {
        exec(fmt::format("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('{}', '{}', '{}')", company,
                         key, value));
    }

    // A journal entry without lines.
    void add_transaction(const std::string& company, std::int64_t id, int fiscal_year = 2025, int period = 1,
                         bool posted = true) {
        // The journal is shared by all entries of a company, hence OR IGNORE. The date is 15
        // January of the fiscal year whatever the period: year 2024 with period 12 still gives
        // 2024-01-15.
        exec(
            fmt::format("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                        "VALUES ('{0}', 'MEMO', 'Memoriaal', 'Memorial'); "
                        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                        "fiscal_year, date, is_posted) VALUES ('{0}', {1}, 'MEMO', 'Boeking', {2}, {3}, "
                        "'{3}-01-15', {4})",
                        company, id, period, fiscal_year, posted ? 1 : 0));
    }

    // One line; `relation` and `base_amount` are SQL literals ("NULL" or quoted).
    void add_line(const std::string& company, std::int64_t transaction_id, int line_nr, const std::string& account,
                  const std::string& amount, const std::string& side, const std::string& relation = "NULL",
                  const std::string& base_amount = "NULL") {
        // The account need not exist, and the amount goes in as quoted text, so an unreadable one
        // such as 12,50 can be planted.
        exec(
            fmt::format("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                        "effective_date, description, amount, debit_credit, relation_id, base_amount) "
                        "VALUES ('{}', {}, {}, '{}', '2025-01-15', 'regel', '{}', '{}', {}, {})",
                        company, transaction_id, line_nr, account, amount, side, relation, base_amount));
    }

    PoolHandle pool;

private:
    std::filesystem::path dir_;
};

}  // namespace ledger_store_testing
