#pragma once
// A migrated temporary database with the company `default`, the journal store on
// it, and builders of balanced bookings.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"

namespace journal_test {

using namespace vorandel;
using namespace vorandel::storage;

inline Date day(const char* text) { return parse_date(text).value(); }
inline Decimal dec(const char* text) { return Decimal::parse(text).value(); }

inline TransactionLine line(std::int64_t nr, const char* account, const char* amount, DebitCredit side) {
    TransactionLine l;
    l.line_nr = nr;
    l.account_id = account;
    l.effective_date = day("2024-03-15");
    l.description = "line " + std::to_string(nr);
    l.amount = dec(amount);
    l.debit_credit = side;
    return l;
}

// A balanced booking of `amount` from 1000 (debit) to 8000 (credit).
inline Transaction booking(std::int32_t year = 2024, std::uint8_t period = 3, const char* amount = "100.00",
                           const char* company = "default") {
    Transaction t;
    t.company_id = company;
    t.journal_id = "MEMO";
    t.description = "booking";
    t.period_number = period;
    t.fiscal_year = year;
    t.date = day("2024-03-15");
    t.lines = {line(1, "1000", amount, DebitCredit::Debit), line(2, "8000", amount, DebitCredit::Credit)};
    return t;
}

class JournalDb : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("vorandel-journal-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        auto pool = open_database("sqlite:" + (dir_ / "x.db").string());
        ASSERT_TRUE(pool.has_value()) << pool.error().to_string();
        pool_ = *pool;
        EXPECT_TRUE(migrate(*pool_));
        ASSERT_TRUE(ensure_company_row(*pool_, "default", "Default").has_value());
        store_ = std::make_unique<SqliteJournalStore>(pool_);
    }

    void TearDown() override {
        store_.reset();
        pool_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs SQL directly; with `unchecked` the CHECK constraints are off for it, to
    // plant rows the store itself could never write.
    void exec(const std::string& sql, bool unchecked = false) {
        auto r = with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
            if (unchecked) db.exec("PRAGMA ignore_check_constraints = ON");
            db.exec(sql);
            if (unchecked) db.exec("PRAGMA ignore_check_constraints = OFF");
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    std::int64_t scalar(const std::string& sql) {
        auto r = with_connection<std::int64_t>(*pool_, [&](SQLite::Database& db) -> Result<std::int64_t> {
            return db.execAndGet(sql).getInt64();
        });
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(-1);
    }

    // Creates the journal, the line accounts and the line relations the transaction names,
    // where missing: the store books only on references the company has.
    void add_references(const Transaction& t) {
        exec("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES ('" + t.company_id +
             "', '" + t.journal_id + "', 'journal', 'Memorial')");
        for (const auto& l : t.lines) {
            exec("INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" +
                 t.company_id + "', '" + l.account_id + "', 'account', 'Balance')");
            if (l.relation_id) {
                exec("INSERT OR IGNORE INTO relations (company_id, id, name) VALUES ('" + t.company_id + "', '" +
                     *l.relation_id + "', 'relation')");
            }
        }
    }

    std::int64_t book(const Transaction& t) {
        add_references(t);
        auto r = store_->insert_transaction_with_lines(t);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(-1);
    }

    std::filesystem::path dir_;
    PoolHandle pool_;
    std::unique_ptr<SqliteJournalStore> store_;
};

// The Storage message of a failed result, or a marker when it is something else.
template <class T>
std::string storage_message(const Result<T>& r) {
    if (r.has_value()) return "<succeeded>";
    const auto* s = r.error().template get<error_case::Storage>();
    return s ? s->message : "<not Storage: " + r.error().to_string() + ">";
}

}  // namespace journal_test
