/*
 * Gives job tests a real SQLite database to work on and a way to assert on what was logged. JobsDb
 * opens and migrates the file, the tests fill it through its SQL helpers, and context() hands the
 * pool, file path and a clock to a task. LogCapture swaps the process-wide default logger, so
 * create it before running the code whose messages matter. The SQL helpers report a failed
 * statement as a test failure. Setting and booking values are pasted into the SQL unescaped, so
 * they must not contain a single quote.
 */
#pragma once
// Shared by the background job tests: a migrated database in a temporary folder and a
// thread-safe capture of the log.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "test_server.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/web/background.hpp"

namespace jobs_testing {

// Everything logged while it lives, as "level|message" lines.
class LogCapture {
public:
    // The old logger is saved before the new one is installed, since the destructor needs it. The
    // debug level lets debug messages through but drops trace.
    LogCapture() : sink_(std::make_shared<Sink>()) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        logger->set_pattern("%l|%v");
        spdlog::set_default_logger(logger);
    }
    // Puts back the logger found at construction, so nested captures must end in reverse order or
    // a finished capture's logger becomes the default again.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    // A copy would restore the old logger as soon as it died, while the original was still
    // capturing.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string text() const { return sink_->text(); }
    // Searches the level prefix as well, so a needle such as "error|" finds messages by level.
    [[nodiscard]] bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // Takes one copy of the text, so lines logged during the count do not disturb it. The search
    // resumes one character further on, so overlapping hits count: "aa" occurs twice in "aaa".
    [[nodiscard]] int count(const std::string& needle) const {
        int n = 0;
        const std::string s = text();
        for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        // Locks the mutex that base_sink holds while it writes, and returns a copy, so a test can
        // read while other threads log.
        std::string text() {
            std::lock_guard lock(mutex_);
            return out_;
        }

    protected:
        // base_sink calls this with mutex_ already held. Locking it here again would lock a
        // non-recursive mutex twice.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t buf;
            formatter_->format(msg, buf);
            out_.append(buf.data(), buf.size());
        }
        void flush_() override {}

    private:
        std::string out_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A migrated database <tmp>/data/v.db with the companies default, system, acme and beta.
class JobsDb {
    vorandel::test_support::TempDir dir_;  // declared first: removed after the pool has closed

public:
    // The folder comes first because SQLite creates a missing file but not a missing directory,
    // and the tables must exist before the company rows. The checks are EXPECT because the ASSERT
    // macros return from the function, which a constructor does not allow.
    JobsDb() {
        std::filesystem::create_directories(data_dir());
        pool = vorandel::storage::open_database("sqlite:" + db_file().string()).value();
        EXPECT_TRUE(vorandel::storage::migrate(*pool));
        for (const char* id : {"default", "system", "acme", "beta"}) {
            EXPECT_TRUE(vorandel::storage::ensure_company_row(*pool, id, id).has_value());
        }
    }

    [[nodiscard]] std::filesystem::path dir() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    [[nodiscard]] std::filesystem::path db_file() const { return data_dir() / "v.db"; }

    // Accepts several statements separated by semicolons, which book() relies on. A failing ASSERT
    // leaves only this helper, so the calling test carries on.
    void exec(const std::string& sql) {
        auto r = vorandel::storage::with_connection<void>(*pool, [&](SQLite::Database& db) -> vorandel::Result<void> {
            db.exec(sql);
            return {};
        });
        ASSERT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << "\n  in: " << sql;
    }

    // Returns the first column of the first row. The markers for no row and for an error differ
    // from an empty string, so a comparison shows which case occurred.
    std::string text(const std::string& sql) {
        auto r = vorandel::storage::with_connection<std::string>(
            *pool, [&](SQLite::Database& db) -> vorandel::Result<std::string> {
                SQLite::Statement q(db, sql);
                if (!q.executeStep()) return std::string("<no row>");
                return q.getColumn(0).getString();
            });
        EXPECT_TRUE(r.has_value()) << sql;
        return r.value_or("<error>");
    }

    // Needs a query that yields a row, such as COUNT(*). The -1 after an error cannot be mistaken
    // for a count.
    std::int64_t scalar(const std::string& sql) {
        auto r = vorandel::storage::with_connection<std::int64_t>(
            *pool, [&](SQLite::Database& db) -> vorandel::Result<std::int64_t> { return db.execAndGet(sql).getInt64(); });
        EXPECT_TRUE(r.has_value()) << sql;
        return r.value_or(-1);
    }

    void set_setting(const std::string& company, const std::string& key, const std::string& value) {
        // REPLACE rewrites the whole row, so a description stored earlier under this key is lost.
        exec(fmt::format("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('{}', '{}', '{}')", company,
                         key, value));
    }

    std::string setting(const std::string& company, const std::string& key) {
        return text(fmt::format("SELECT value FROM settings WHERE company_id = '{}' AND key = '{}'", company, key));
    }

    // A posted booking with the given lines ("Debit"/"Credit", amount text).
    void book(const std::string& company, std::int64_t id,
              const std::vector<std::pair<std::string, std::string>>& lines) {
        // The journal insert ignores duplicates so that a company can be booked on repeatedly. The
        // transaction insert does not, so give each booking its own id.
        exec(fmt::format(
            "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
            "VALUES ('{0}', 'MEMO', 'Memoriaal', 'Memorial'); "
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
            "is_posted) VALUES ('{0}', {1}, 'MEMO', 'Boeking {1}', 1, 2025, '2025-01-15', 1)",
            company, id));
        // Lines are numbered from 1 in the order given. Neither the amounts nor their balance are
        // checked here, so a test can book a skewed or unreadable ledger on purpose.
        int nr = 1;
        for (const auto& [side, amount] : lines) {
            exec(fmt::format(
                "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES ('{}', {}, {}, '1000', '2025-01-15', 'regel', '{}', '{}')",
                company, id, nr++, amount, side));
        }
    }

    [[nodiscard]] vorandel::web::TaskContext context(std::shared_ptr<const vorandel::web::Clock> clock) const {
        vorandel::web::TaskContext c;
        c.database_file = db_file();
        c.pool = pool;
        c.clock = std::move(clock);
        return c;
    }

    vorandel::storage::PoolHandle pool;
};

}  // namespace jobs_testing
