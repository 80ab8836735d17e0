#pragma once
// A database of the real schema without planner statistics, as it is right after an
// import: there SQLite assumes a company holds a handful of rows, so a query that it can
// answer by walking a company's lines or a date range shows that in its plan.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "vorandel/storage/database.hpp"
#include "vorandel/storage/decimal_sum.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::test_support {

// Migrated by the server's own scripts in a temporary folder, stripped of the statistics
// the migrations wrote, and opened afresh with the server's SQL functions.
class UnanalyzedSchema {
public:
    UnanalyzedSchema() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("vorandel-plans-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        const std::string file = (dir_ / "plans.db").string();
        {
            auto pool = storage::Pool::open(file);
            EXPECT_TRUE(pool.has_value());
            if (pool) {
                EXPECT_TRUE(storage::migrate(**pool));
            }
        }
        db_ = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE);
        db_->exec("DROP TABLE IF EXISTS sqlite_stat1");
        db_->exec("DROP TABLE IF EXISTS sqlite_stat4");
        // A fresh connection reads the schema without the statistics the first one loaded.
        db_ = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE);
        EXPECT_TRUE(storage::register_decimal_functions(db_->getHandle()));
    }
    ~UnanalyzedSchema() {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    UnanalyzedSchema(const UnanalyzedSchema&) = delete;
    UnanalyzedSchema& operator=(const UnanalyzedSchema&) = delete;

    SQLite::Database& db() { return *db_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace vorandel::test_support
