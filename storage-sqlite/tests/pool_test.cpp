// The write path of the pool: one writer serving a queue, writes committed in groups
// with a savepoint per write, nested writes, work joined to the next write, and the
// per-connection statement cache.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "../src/wal_write_combining.hpp"

namespace fs = std::filesystem;
using namespace vorandel;
using namespace vorandel::storage;

namespace {

using Body = std::function<Result<void>(SQLite::Database&)>;

// A pool on a fresh database file with two tables: t (a value per row) and child
// (a foreign key to t).
class WriterDb {
public:
    explicit WriterDb(PoolOptions options = {}) {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vorandel-pool-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        pool = Pool::open((dir_ / "p.db").string(), options).value();
        auto made = run_on_connection(*pool, [](SQLite::Database& db) -> Result<void> {
            db.exec("CREATE TABLE t (v TEXT UNIQUE);"
                    "CREATE TABLE child (parent TEXT REFERENCES t (v));"
                    "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
            return {};
        });
        EXPECT_TRUE(made);
    }
    ~WriterDb() {
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    WriterDb(const WriterDb&) = delete;
    WriterDb& operator=(const WriterDb&) = delete;

    [[nodiscard]] fs::path file() const { return dir_ / "p.db"; }

    // The values in t, sorted, read on a connection of its own.
    [[nodiscard]] std::vector<std::string> values() const {
        SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT v FROM t ORDER BY v");
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    }

    Body insert(const std::string& value) const {
        return [value](SQLite::Database& db) -> Result<void> {
            SQLite::Statement q(db, "INSERT INTO t (v) VALUES (?1)");
            q.bind(1, value);
            q.exec();
            return {};
        };
    }

    PoolHandle pool;

private:
    fs::path dir_;
};

// Holds the writer inside a write until released, so that writes queued meanwhile
// are run as one group.
class WriterGate {
public:
    explicit WriterGate(Pool& pool) {
        blocker_ = std::thread([this, &pool] {
            outcome_ = run_in_transaction(pool, [this](SQLite::Database&) -> Result<void> {
                entered_ = true;
                entered_.notify_all();
                open_.wait(false);
                return {};
            });
        });
        entered_.wait(false);
    }
    ~WriterGate() { release(); }
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;

    void release() {
        open_ = true;
        open_.notify_all();
        if (blocker_.joinable()) blocker_.join();
    }

private:
    std::atomic<bool> entered_{false};
    std::atomic<bool> open_{false};
    std::thread blocker_;
    Result<void> outcome_;
};

bool wait_for_queue(Pool& pool, std::size_t n) {
    // Bounded by the test's own threads having been started; no wall-clock assumption.
    while (pool.queued_writes() < n) std::this_thread::yield();
    return true;
}

}  // namespace

TEST(PoolWriter, ConnectionsSyncEveryCommitToDisk) {
    WriterDb db;
    auto conn = db.pool->acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->db().execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
    EXPECT_EQ(conn->db().execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(conn->db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
}

// The writer's commits leave the log sync to the pool, which answers a caller only once
// a sync begun after its commit has ended.
TEST(PoolWriter, AWriteIsAnsweredOnlyAfterItsLogSync) {
    WriterDb db;
    ASSERT_TRUE(run_in_transaction(*db.pool, db.insert("warm-up")));  // opens the writer and its log
    std::atomic<bool> in_sync{false};
    std::atomic<bool> let_go{false};
    std::atomic<int> syncs{0};
    set_log_sync_hook([&] {
        ++syncs;
        in_sync = true;
        in_sync.notify_all();
        let_go.wait(false);
        return 0;
    });
    std::atomic<bool> answered{false};
    std::thread writer([&] {
        EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("a")));
        answered = true;
    });
    in_sync.wait(false);
    // Committed (another connection reads it) but not yet answered: its sync is running.
    EXPECT_EQ(db.values(), (std::vector<std::string>{"a", "warm-up"}));
    EXPECT_FALSE(answered.load());
    let_go = true;
    let_go.notify_all();
    writer.join();
    set_log_sync_hook({});
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(syncs.load(), 1);
}

// After a failed sync it is unknown what reached the disk: the write fails, and so does
// every later one, instead of acknowledging writes behind a lost one.
TEST(PoolWriter, AFailedLogSyncFailsTheWriteAndEveryLaterOne) {
    WriterDb db;
    ASSERT_TRUE(run_in_transaction(*db.pool, db.insert("warm-up")));
    set_log_sync_hook([] { return EIO; });
    auto first = run_in_transaction(*db.pool, db.insert("a"));
    set_log_sync_hook({});
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().to_string().find("write-ahead log sync failed"), std::string::npos);
    auto later = run_in_transaction(*db.pool, db.insert("b"));
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().to_string().find("write-ahead log sync failed"), std::string::npos);
    EXPECT_EQ(db.values(), (std::vector<std::string>{"a", "warm-up"}));  // b was never written
}

TEST(PoolWriter, ConcurrentWritesAreSerialisedAndAllCommitted) {
    WriterDb db;
    constexpr int kThreads = 16;
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Read-modify-write: lost updates would show if two writes overlapped.
                auto r = with_transaction<void>(*db.pool, [&](SQLite::Database& c) -> Result<void> {
                    const auto n = c.execAndGet("SELECT n FROM counter").getInt64();
                    SQLite::Statement q(c, "UPDATE counter SET n = ?1");
                    q.bind(1, static_cast<std::int64_t>(n + 1));
                    q.exec();
                    return db.insert("t" + std::to_string(t) + "-" + std::to_string(i))(c);
                });
                if (!r) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    SQLite::Database check(db.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("SELECT n FROM counter").getInt64(), kThreads * kEach);
    EXPECT_EQ(db.values().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(PoolWriter, AFailingWriteInAGroupLeavesTheOthersCommitted) {
    WriterDb db;
    struct Case {
        const char* name;
        Body body;
        std::string error;  // "" for a write that must commit
    };
    const std::vector<Case> cases = {
        {"ok-1", db.insert("ok-1"), ""},
        {"returns an error",
         [&](SQLite::Database& c) -> Result<void> {
             (void)db.insert("error")(c);
             return std::unexpected(CoreError::validation("refused"));
         },
         "refused"},
        {"driver throws",
         [&](SQLite::Database& c) -> Result<void> {
             (void)db.insert("throws")(c);
             c.exec("INSERT INTO no_such_table VALUES (1)");
             return {};
         },
         "no such table: no_such_table"},
        {"constraint",
         [&](SQLite::Database& c) -> Result<void> {
             (void)db.insert("dup-first")(c);
             return db.insert("ok-1")(c);  // unique violation against ok-1 of the same group
         },
         "UNIQUE constraint failed"},
        {"deferred foreign key left unresolved",
         [](SQLite::Database& c) -> Result<void> {
             c.exec("PRAGMA defer_foreign_keys = ON");
             c.exec("INSERT INTO child (parent) VALUES ('nobody')");
             return {};
         },
         "FOREIGN KEY constraint failed"},
        // Runs after the write that deferred foreign keys: the pragma did not reach it,
        // so its own violation fails at once and only it.
        {"immediate foreign key",
         [](SQLite::Database& c) -> Result<void> {
             c.exec("INSERT INTO child (parent) VALUES ('nobody-2')");
             return {};
         },
         "FOREIGN KEY constraint failed"},
        {"ok-2", db.insert("ok-2"), ""},
    };

    std::vector<Result<void>> outcomes(cases.size());
    {
        WriterGate gate(*db.pool);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Queued one after another, so the group runs them in this order.
            threads.emplace_back([&, i] { outcomes[i] = run_in_transaction(*db.pool, cases[i].body); });
            wait_for_queue(*db.pool, i + 1);
        }
        gate.release();
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].error.empty()) {
            EXPECT_TRUE(outcomes[i]) << outcomes[i].error().to_string();
        } else {
            ASSERT_FALSE(outcomes[i]);
            EXPECT_NE(outcomes[i].error().to_string().find(cases[i].error), std::string::npos)
                << outcomes[i].error().to_string();
        }
    }
    EXPECT_EQ(db.values(), (std::vector<std::string>{"ok-1", "ok-2"}));
    SQLite::Database check(db.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM child").getInt(), 0);
}

// The first write of a group runs in the group's transaction itself (no savepoint): when
// it fails, the transaction is rolled back and the next write of the group opens another.
TEST(PoolWriter, AFailingFirstWriteOfAGroupTakesOnlyItselfDown) {
    WriterDb db;
    const Body refused = [&](SQLite::Database& c) -> Result<void> {
        (void)db.insert("refused")(c);
        return std::unexpected(CoreError::validation("refused"));
    };
    const Body deferred = [&](SQLite::Database& c) -> Result<void> {
        (void)db.insert("deferred")(c);
        c.exec("PRAGMA defer_foreign_keys = ON");
        c.exec("INSERT INTO child (parent) VALUES ('nobody')");
        return {};
    };
    const Body throws = [&](SQLite::Database& c) -> Result<void> {
        (void)db.insert("throws")(c);
        c.exec("INSERT INTO no_such_table VALUES (1)");
        return {};
    };
    // Each failing write leads the group or follows the failure of the one before it.
    const std::vector<std::pair<Body, bool>> group = {
        {refused, false}, {deferred, false}, {db.insert("ok-1"), true}, {throws, false}, {db.insert("ok-2"), true},
    };
    std::vector<Result<void>> outcomes(group.size());
    {
        WriterGate gate(*db.pool);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < group.size(); ++i) {
            threads.emplace_back([&, i] { outcomes[i] = run_in_transaction(*db.pool, group[i].first); });
            wait_for_queue(*db.pool, i + 1);
        }
        gate.release();
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < group.size(); ++i) EXPECT_EQ(outcomes[i].has_value(), group[i].second) << i;
    EXPECT_EQ(db.values(), (std::vector<std::string>{"ok-1", "ok-2"}));
    SQLite::Database check(db.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM child").getInt(), 0);
    // The next write finds the writer as it was.
    EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("after")));
    EXPECT_EQ(db.values(), (std::vector<std::string>{"after", "ok-1", "ok-2"}));
}

// A large write queued behind others starts a transaction of its own (no savepoint): the
// writes queued before it are committed when it begins, those after it share its commit.
TEST(PoolWriter, ALargeWriteStartsATransactionOfItsOwn) {
    WriterDb db;
    std::vector<std::string> seen_by_large, seen_by_later;
    const Body large = [&](SQLite::Database& c) -> Result<void> {
        seen_by_large = db.values();
        return db.insert("large")(c);
    };
    const Body later = [&](SQLite::Database& c) -> Result<void> {
        seen_by_later = db.values();
        return db.insert("later")(c);
    };
    std::vector<Result<void>> outcomes(3);
    {
        WriterGate gate(*db.pool);
        std::vector<std::thread> threads;
        threads.emplace_back([&] { outcomes[0] = run_in_transaction(*db.pool, db.insert("before")); });
        wait_for_queue(*db.pool, 1);
        threads.emplace_back([&] { outcomes[1] = run_large_in_transaction(*db.pool, large); });
        wait_for_queue(*db.pool, 2);
        threads.emplace_back([&] { outcomes[2] = run_in_transaction(*db.pool, later); });
        wait_for_queue(*db.pool, 3);
        gate.release();
        for (auto& t : threads) t.join();
    }
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(seen_by_large, (std::vector<std::string>{"before"}));
    EXPECT_EQ(seen_by_later, (std::vector<std::string>{"before"}));
    EXPECT_EQ(db.values(), (std::vector<std::string>{"before", "large", "later"}));
}

// A statement whose journal outgrows memory moves it to a file and still commits (with
// some sizes of the in-memory journal SQLite fails such a statement as "disk is full").
TEST(PoolWriter, AStatementWhoseJournalOutgrowsMemoryCommits) {
    WriterDb db;
    const Body fill = [](SQLite::Database& c) -> Result<void> {
        c.exec("CREATE TABLE wide (k INTEGER PRIMARY KEY, v TEXT UNIQUE);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
               "INSERT INTO wide SELECT i, hex(randomblob(24)) FROM n");
        return {};
    };
    ASSERT_TRUE(run_in_transaction(*db.pool, fill));
    // Every page of the table and its index changes in one statement, after another
    // statement of the same transaction.
    const Body touch_all = [&](SQLite::Database& c) -> Result<void> {
        if (auto r = db.insert("first")(c); !r) return r;
        c.exec("UPDATE wide SET v = v || 'x'");
        return {};
    };
    for (const bool large : {false, true}) {
        auto written = large ? run_large_in_transaction(*db.pool, touch_all) : run_in_transaction(*db.pool, touch_all);
        ASSERT_TRUE(written) << written.error().to_string();
        ASSERT_TRUE(run_in_transaction(*db.pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("DELETE FROM t");
            return {};
        }));
    }
    SQLite::Database check(db.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM wide WHERE v LIKE '%xx'").getInt(), 20000);
}

TEST(PoolWriter, ANonStandardExceptionReachesItsCallerAndTheWriterCarriesOn) {
    WriterDb db;
    EXPECT_THROW(
        (void)run_in_transaction(*db.pool,
                                 [&](SQLite::Database& c) -> Result<void> {
                                     (void)db.insert("thrown-away")(c);
                                     throw 42;
                                 }),
        int);
    EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("after")));
    EXPECT_EQ(db.values(), (std::vector<std::string>{"after"}));
}

TEST(PoolWriter, ANestedWriteIsASavepointOfTheOuterOne) {
    WriterDb db;
    // Inner success commits with the outer write; inner failure is undone alone.
    auto outer = with_transaction<int>(*db.pool, [&](SQLite::Database& c) -> Result<int> {
        if (auto r = db.insert("outer-1")(c); !r) return std::unexpected(r.error());
        auto kept = with_transaction<void>(*db.pool, db.insert("inner-kept"));
        auto undone = with_transaction<void>(*db.pool, [&](SQLite::Database& inner) -> Result<void> {
            (void)db.insert("inner-undone")(inner);
            return std::unexpected(CoreError::validation("inner refused"));
        });
        EXPECT_TRUE(kept);
        EXPECT_FALSE(undone);
        // The outer body sees its inner write before the commit.
        return c.execAndGet("SELECT COUNT(*) FROM t").getInt();
    });
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, 2);
    EXPECT_EQ(db.values(), (std::vector<std::string>{"inner-kept", "outer-1"}));

    // An outer failure takes the inner write with it.
    auto failed = run_in_transaction(*db.pool, [&](SQLite::Database&) -> Result<void> {
        EXPECT_TRUE(with_transaction<void>(*db.pool, db.insert("inner-of-failed")));
        return std::unexpected(CoreError::validation("outer refused"));
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(db.values(), (std::vector<std::string>{"inner-kept", "outer-1"}));
}

TEST(PoolWriter, JoinedWorkCommitsWithTheNextSuccessfulWrite) {
    WriterDb db;
    {
        // A failing write does not carry the work; the next write does, in its commit.
        JoinNextWrite join(*db.pool, db.insert("joined"));
        EXPECT_FALSE(run_in_transaction(*db.pool, [&](SQLite::Database& c) -> Result<void> {
            (void)db.insert("failed-body")(c);
            return std::unexpected(CoreError::validation("no"));
        }));
        EXPECT_EQ(join.state(), JoinNextWrite::State::Pending);
        EXPECT_TRUE(db.values().empty());

        EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("body")));
        EXPECT_EQ(join.state(), JoinNextWrite::State::Committed);
        EXPECT_EQ(db.values(), (std::vector<std::string>{"body", "joined"}));

        // Carried once only.
        EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("later")));
        EXPECT_EQ(db.values().size(), 3U);
    }
    {
        // Work that fails is undone alone: the write it joined stays.
        JoinNextWrite join(*db.pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("INSERT INTO t (v) VALUES ('work-part')");
            return std::unexpected(CoreError::validation("work refused"));
        });
        EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("kept")));
        EXPECT_EQ(join.state(), JoinNextWrite::State::Failed);
    }
    EXPECT_EQ(db.values(), (std::vector<std::string>{"body", "joined", "kept", "later"}));

    // Registered for another pool, or on another thread, the work stays out.
    WriterDb other;
    JoinNextWrite join(*other.pool, db.insert("elsewhere"));
    EXPECT_TRUE(run_in_transaction(*db.pool, db.insert("no-join")));
    std::thread([&] { EXPECT_TRUE(run_in_transaction(*other.pool, other.insert("other-thread"))); }).join();
    EXPECT_EQ(join.state(), JoinNextWrite::State::Pending);
    EXPECT_EQ(other.values(), (std::vector<std::string>{"other-thread"}));
}

TEST(PoolWriter, AWriteGivesUpWhenTheLockIsHeldElsewhere) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vorandel-pool-" + std::to_string(rd()));
    fs::create_directories(dir);
    {
        PoolOptions options;
        options.busy_timeout = std::chrono::milliseconds(100);
        auto pool = Pool::open((dir / "p.db").string(), options).value();
        ASSERT_TRUE(run_on_connection(*pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("CREATE TABLE t (v INTEGER)");
            return {};
        }));
        SQLite::Database other((dir / "p.db").string(), SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        auto blocked = run_in_transaction(*pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("INSERT INTO t VALUES (1)");
            return {};
        });
        ASSERT_FALSE(blocked);
        EXPECT_NE(blocked.error().to_string().find("locked"), std::string::npos) << blocked.error().to_string();
        other.exec("COMMIT");
        EXPECT_TRUE(run_in_transaction(*pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("INSERT INTO t VALUES (2)");
            return {};
        }));
        EXPECT_EQ(other.execAndGet("SELECT group_concat(v) FROM t").getString(), "2");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(PoolWriter, TheLogIsCopiedBackIntoTheDatabaseAsItGrows) {
    // The writer hands checkpoints to a thread of its own instead of SQLite's automatic
    // ones; without them the log would grow for ever and the file would stay empty.
    WriterDb db;
    const auto before = fs::file_size(db.file());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(run_in_transaction(*db.pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("CREATE TABLE IF NOT EXISTS big (b BLOB)");
            c.exec("INSERT INTO big SELECT randomblob(4000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                   "SELECT i + 1 FROM n WHERE i < 50) SELECT i FROM n)");
            return {};
        }));
    }
    // About 5,000 pages were written; the checkpoint asked for once 4,000 were in the log
    // copies them back into the file (a few of them are the same page written twice).
    // (Waits for the checkpoint thread; the bound only ends a broken run.)
    bool copied = false;
    for (int attempt = 0; attempt < 2'000 && !copied; ++attempt) {
        copied = fs::file_size(db.file()) >= before + 3'500 * 4'096;
        if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(copied) << fs::file_size(db.file()) - before << " bytes copied back";
}

TEST(PoolWriter, TheLogIsStartedOverAtItsBoundOnceNoReaderHoldsIt) {
    // A reader that keeps an old snapshot keeps the log from being copied back and started
    // over; below the log's bound the writer goes on (its restart gives up after a short
    // wait) and restarts the log itself once the reader is gone, so the log file stops
    // growing with the pages written. Each commit adds about a dozen pages; the restart
    // is due at 400, the bound (where the writer would wait for the reader) is 800.
    PoolOptions options;
    options.checkpoint_pages = 200;
    options.log_restart_pages = 400;
    WriterDb db(options);
    const auto write_rows = [&db] {
        return run_in_transaction(*db.pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("CREATE TABLE IF NOT EXISTS big (b BLOB)");
            c.exec("INSERT INTO big SELECT randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                   "SELECT i + 1 FROM n WHERE i < 10) SELECT i FROM n)");
            return {};
        });
    };
    ASSERT_TRUE(write_rows());
    constexpr int kCommits = 160;
    {
        SQLite::Database reader(db.file().string(), SQLite::OPEN_READONLY);
        reader.exec("BEGIN");
        EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM big").getInt(), 10);
        for (int i = 1; i < 55; ++i) ASSERT_TRUE(write_rows());
        // Still the snapshot it began with.
        EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM big").getInt(), 10);
        reader.exec("COMMIT");
    }
    for (int i = 55; i < kCommits; ++i) ASSERT_TRUE(write_rows());
    // About 1,750 pages were written, more than 600 of them while the reader held the log;
    // the restart is due again from about 800 pages on (after the ones the reader made
    // fail), give or take a few commits when the checkpointer happens to be copying.
    constexpr std::uintmax_t kFrameBytes = 4096 + 24;
    EXPECT_LT(fs::file_size(fs::path(db.file().string() + "-wal")), 1'400 * kFrameBytes);
    auto rows = with_connection<std::int64_t>(*db.pool, [](SQLite::Database& c) -> Result<std::int64_t> {
        return c.execAndGet("SELECT COUNT(*) FROM big").getInt64();
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, kCommits * 10);
}

// A commit's log appends reach the file in a few writes, and what the writer committed is
// exactly what a reader, and after the pool is gone a plain connection, finds.
TEST(PoolWriter, LogAppendsAreGatheredIntoFewWritesAndReadBackWhole) {
    WriterDb db;
    const auto before = wal_write_counts();
    constexpr int kCommits = 50;
    for (int i = 0; i < kCommits; ++i) {
        ASSERT_TRUE(run_in_transaction(*db.pool, [i](SQLite::Database& c) -> Result<void> {
            // Several pages per commit: a row in t and a wide child row.
            SQLite::Statement q(c, "INSERT INTO t VALUES (?1)");
            q.bind(1, "v" + std::to_string(1000 + i));
            q.exec();
            c.exec("INSERT INTO child SELECT 'v" + std::to_string(1000 + i) + "' FROM (WITH RECURSIVE n(k) AS "
                   "(SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20) SELECT k FROM n)");
            return {};
        }));
        // Read back at once on a pooled reader: the commit is visible whole.
        auto seen = with_connection<std::int64_t>(*db.pool, [&](SQLite::Database& c) -> Result<std::int64_t> {
            return c.execAndGet("SELECT COUNT(*) FROM child").getInt64();
        });
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, 20 * (i + 1));
    }
    const auto after = wal_write_counts();
    const auto appends = after.log_appends - before.log_appends;
    const auto writes = after.file_writes - before.file_writes;
    EXPECT_GE(appends, 4U * kCommits);  // a header and a page per frame, two frames at least
    EXPECT_LE(writes, 2U * kCommits) << appends << " appends";
    db.pool.reset();
    EXPECT_EQ(db.values().size(), static_cast<std::size_t>(kCommits));
    SQLite::Database plain(db.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(plain.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST(StatementCache, ReusesAStatementPerConnectionAndText) {
    WriterDb db;
    ASSERT_TRUE(run_in_transaction(*db.pool, [&](SQLite::Database& c) -> Result<void> {
        for (const char* v : {"a", "b", "c"}) (void)db.insert(v)(c);
        return {};
    }));
    constexpr const char* kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    auto conn = db.pool->acquire();
    ASSERT_TRUE(conn);
    StatementCacheScope scope(conn->db(), conn->statements());

    SQLite::Statement* first = nullptr;
    {
        CachedStatement q(conn->db(), kSql);
        EXPECT_TRUE(q.cached());
        first = &q.get();
        q->bind(1, "b");
        ASSERT_TRUE(q->executeStep());  // left mid-result on purpose
        EXPECT_EQ(q->getColumn(0).getString(), "b");
        // The same text while in use: a statement of its own.
        CachedStatement again(conn->db(), kSql);
        EXPECT_FALSE(again.cached());
        EXPECT_NE(&again.get(), first);
    }
    {
        // The next use gets the same compiled statement, reset and with no bindings left.
        CachedStatement q(conn->db(), kSql);
        EXPECT_EQ(&q.get(), first);
        EXPECT_FALSE(q->executeStep());  // ?1 is NULL again: no row compares
    }
    EXPECT_EQ(conn->statements().size(), 1U);

    // A connection outside any scope (not one of the pool's) compiles afresh.
    SQLite::Database own(db.file().string(), SQLite::OPEN_READONLY);
    CachedStatement fresh(own, kSql);
    EXPECT_FALSE(fresh.cached());

    // SQL that does not compile throws and leaves nothing behind.
    EXPECT_THROW({ CachedStatement bad(conn->db(), "SELEKT 1"); }, SQLite::Exception);
    EXPECT_EQ(conn->statements().size(), 1U);
}

TEST(StatementCache, AFullCacheMakesRoomAndNeverDropsAStatementInUse) {
    WriterDb db;
    auto conn = db.pool->acquire();
    ASSERT_TRUE(conn);
    StatementCache cache(2);
    StatementCacheScope scope(conn->db(), cache);
    CachedStatement held(conn->db(), "SELECT 1");
    for (int i = 2; i < 10; ++i) {
        CachedStatement q(conn->db(), "SELECT " + std::to_string(i));
        EXPECT_TRUE(q.cached());
        ASSERT_TRUE(q->executeStep());
        EXPECT_EQ(q->getColumn(0).getInt(), i);
    }
    EXPECT_EQ(cache.size(), 2U);
    ASSERT_TRUE(held->executeStep());
    EXPECT_EQ(held->getColumn(0).getInt(), 1);
}

TEST(PoolWriter, ManyPoolsStartAndStopTheirWriters) {
    for (int i = 0; i < 20; ++i) {
        WriterDb db;
        ASSERT_TRUE(run_in_transaction(*db.pool, db.insert("x")));
        if (i % 2 == 0) {
            // The last owner lets go from inside a write: the writer ends on its own.
            PoolHandle last = std::move(db.pool);
            auto r = run_in_transaction(*last, [&](SQLite::Database& c) -> Result<void> {
                (void)db.insert("y")(c);
                last.reset();
                return {};
            });
            EXPECT_TRUE(r);
        }
    }
}

namespace {

// The number of rows in t, read through with_read.
Result<int> count_rows(Pool& pool) {
    return with_read<int>(pool, [](SQLite::Database& db) -> Result<int> {
        return db.execAndGet("SELECT COUNT(*) FROM t").getInt();
    });
}

}  // namespace

TEST(ReadSnapshot, ReadsShareOneStateUntilThisThreadWrites) {
    WriterDb w;
    ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("a")));
    ReadSnapshot snapshot(*w.pool);
    ASSERT_EQ(count_rows(*w.pool).value(), 1);
    // Another thread's commit is not seen by this request's later reads...
    std::thread([&] { ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("b"))); }).join();
    EXPECT_EQ(count_rows(*w.pool).value(), 1);
    // ...but after a write of its own the request reads the books as they are now.
    ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("c")));
    EXPECT_EQ(count_rows(*w.pool).value(), 3);
}

TEST(ReadSnapshot, AWriteRunForAnotherCallerLeavesTheLeadersSnapshotAlone) {
    WriterDb w;
    ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("a")));
    std::optional<Result<int>> seen_after_write;
    std::optional<int> read_inside_write;
    {
        WriterGate gate(*w.pool);
        // The first caller queued leads the next group and so runs the second caller's
        // body on its own thread, while its request holds a snapshot.
        std::thread leader([&] {
            ReadSnapshot snapshot(*w.pool);
            ASSERT_EQ(count_rows(*w.pool).value(), 1);
            ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("x")));
            seen_after_write = count_rows(*w.pool);
        });
        ASSERT_TRUE(wait_for_queue(*w.pool, 1));
        std::thread other([&] {
            auto wrote = run_in_transaction(*w.pool, [&](SQLite::Database& db) -> Result<void> {
                // A read inside a write reads in that write's transaction.
                auto n = count_rows(*w.pool);
                if (!n) return std::unexpected(n.error());
                read_inside_write = *n;
                return w.insert("b")(db);
            });
            EXPECT_TRUE(wrote);
        });
        ASSERT_TRUE(wait_for_queue(*w.pool, 2));
        gate.release();
        leader.join();
        other.join();
    }
    // The other caller's write saw the leader's write before it in the group, and the
    // leader's request, after its write, reads the books with both writes in them.
    ASSERT_TRUE(read_inside_write);
    EXPECT_EQ(*read_inside_write, 2);
    ASSERT_TRUE(seen_after_write && *seen_after_write);
    EXPECT_EQ(**seen_after_write, 3);
}

TEST(ReadSnapshot, AConnectionBodyWritesEvenWhenTheSnapshotIsStale) {
    WriterDb w;
    ReadSnapshot snapshot(*w.pool);
    ASSERT_EQ(count_rows(*w.pool).value(), 0);
    std::thread([&] { ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("b"))); }).join();
    // A body outside with_read may write: it runs after the read transaction ended.
    auto wrote = run_on_connection(*w.pool, w.insert("d"));
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    EXPECT_EQ(w.values(), (std::vector<std::string>{"b", "d"}));
    // A read body that writes after all does not keep the write lock afterwards.
    auto sneaky = run_read(*w.pool, w.insert("e"));
    ASSERT_TRUE(sneaky) << sneaky.error().to_string();
    ASSERT_TRUE(run_in_transaction(*w.pool, w.insert("f")));
    EXPECT_EQ(w.values(), (std::vector<std::string>{"b", "d", "e", "f"}));
}

TEST(ReadSnapshot, ARequestNeverHoldsTwoConnections) {
    // With one connection in the pool, a request that reads, runs a connection body,
    // writes and reads again must not wait for a second connection.
    std::random_device rd;
    const auto dir = fs::temp_directory_path() / ("vorandel-snap-" + std::to_string(rd()));
    fs::create_directories(dir);
    {
        PoolOptions options;
        options.max_connections = 1;
        options.acquire_timeout = std::chrono::milliseconds(500);
        auto pool = Pool::open((dir / "p.db").string(), options).value();
        ASSERT_TRUE(run_on_connection(*pool, [](SQLite::Database& db) -> Result<void> {
            db.exec("CREATE TABLE t (v TEXT)");
            return {};
        }));
        ReadSnapshot snapshot(*pool);
        ASSERT_TRUE(count_rows(*pool));
        // Nested: a connection body inside a read body uses the same connection.
        auto nested = run_read(*pool, [&](SQLite::Database&) -> Result<void> {
            return run_on_connection(*pool, [](SQLite::Database& db) -> Result<void> {
                db.execAndGet("SELECT COUNT(*) FROM t");
                return {};
            });
        });
        ASSERT_TRUE(nested) << nested.error().to_string();
        ASSERT_TRUE(run_in_transaction(*pool, [](SQLite::Database& db) -> Result<void> {
            db.exec("INSERT INTO t VALUES ('x')");
            return {};
        }));
        // The snapshot's connection went back at the write; another thread may use it.
        std::thread([&] { EXPECT_TRUE(count_rows(*pool)); }).join();
        EXPECT_EQ(count_rows(*pool).value(), 1);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

namespace {

// A pool of one connection that gives up waiting for it after half a second.
class OneConnectionDb {
public:
    OneConnectionDb() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vorandel-one-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        PoolOptions options;
        options.max_connections = 1;
        options.acquire_timeout = std::chrono::milliseconds(500);
        pool = Pool::open((dir_ / "p.db").string(), options).value();
        EXPECT_TRUE(run_on_connection(*pool, [](SQLite::Database& db) -> Result<void> {
            db.exec("CREATE TABLE t (v TEXT)");
            return {};
        }));
    }
    ~OneConnectionDb() {
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    OneConnectionDb(const OneConnectionDb&) = delete;
    OneConnectionDb& operator=(const OneConnectionDb&) = delete;

    Result<void> insert(const std::string& v) const {
        return run_in_transaction(*pool, [v](SQLite::Database& db) -> Result<void> {
            SQLite::Statement q(db, "INSERT INTO t (v) VALUES (?1)");
            q.bind(1, v);
            q.exec();
            return {};
        });
    }
    [[nodiscard]] Result<int> count() const {
        return with_read<int>(*pool, [](SQLite::Database& db) -> Result<int> {
            return db.execAndGet("SELECT COUNT(*) FROM t").getInt();
        });
    }

    PoolHandle pool;

private:
    fs::path dir_;
};

}  // namespace

TEST(ReadSnapshot, ASnapshotInsideAnotherReadsInItOnTheSameConnection) {
    OneConnectionDb d;
    ASSERT_TRUE(d.insert("a"));
    ReadSnapshot request(*d.pool);
    ASSERT_EQ(d.count().value(), 1);
    // Committed by another thread after the request began to read.
    std::thread([&] { ASSERT_TRUE(d.insert("b")); }).join();
    {
        // An export's own snapshot inside the request: no second connection, and the
        // books as the request sees them.
        ReadSnapshot inner(*d.pool);
        auto seen = d.count();
        ASSERT_TRUE(seen) << seen.error().to_string();
        EXPECT_EQ(*seen, 1);
    }
    // The inner snapshot's end leaves the request's snapshot as it was.
    EXPECT_EQ(d.count().value(), 1);
    ASSERT_TRUE(d.insert("c"));
    EXPECT_EQ(d.count().value(), 3);
}

TEST(ReadSnapshot, BodiesNestedOutsideARequestShareTheirConnection) {
    // A background job has no snapshot: a read or connection body inside a connection
    // body runs on that body's connection.
    OneConnectionDb d;
    ASSERT_TRUE(d.insert("a"));
    auto outer = run_on_connection(*d.pool, [&](SQLite::Database& db) -> Result<void> {
        auto inner = d.count();
        if (!inner) return std::unexpected(inner.error());
        EXPECT_EQ(*inner, 1);
        return run_on_connection(*d.pool, [&](SQLite::Database& nested) -> Result<void> {
            EXPECT_EQ(&nested, &db);
            return {};
        });
    });
    ASSERT_TRUE(outer) << outer.error().to_string();
    // Given back afterwards: another thread gets the one connection.
    std::thread([&] { EXPECT_EQ(d.count().value(), 1); }).join();
}

TEST(PoolReaders, WaitersAreServedInTheOrderTheyAsked) {
    OneConnectionDb d;
    std::vector<int> served;
    std::mutex served_mutex;
    std::vector<std::thread> waiters;
    {
        auto held = d.pool->acquire();
        ASSERT_TRUE(held);
        for (int i = 0; i < 6; ++i) {
            waiters.emplace_back([&, i] {
                auto conn = d.pool->acquire();
                ASSERT_TRUE(conn) << conn.error().to_string();
                std::lock_guard lock(served_mutex);
                served.push_back(i);
            });
            // Each waiter is in the pool's line before the next one asks.
            while (d.pool->waiting_readers() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
        }
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(PoolReadersDeathTest, ASecondConnectionAskedByOneThreadStopsTheTestBuild) {
    if (!nested_waits_stop_the_process()) GTEST_SKIP() << "only the sanitized test build stops at a nested wait";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneConnectionDb d;
    // Held while asking for another: with every connection held so, none comes free.
    EXPECT_DEATH(
        {
            auto first = d.pool->acquire();
            auto second = d.pool->acquire();
        },
        "asked for a second read connection while it held one");
    // A connection of its own asked for inside a write, beside the writer's.
    EXPECT_DEATH((void)run_in_transaction(*d.pool, [&](SQLite::Database&) -> Result<void> {
        auto conn = d.pool->acquire();
        return {};
    }),
                 "a thread running writes asked for a read connection");
    // A write waited for while a read connection is held.
    EXPECT_DEATH((void)run_on_connection(*d.pool, [&](SQLite::Database&) -> Result<void> { return d.insert("x"); }),
                 "waited for the writer while it held a read connection");
}

TEST(ReadSnapshot, AReadInsideAWriteReadsInThatWrite) {
    // A store's check called inside a write (does the row exist yet?) sees what the write
    // did so far, and takes no read connection beside the writer's.
    OneConnectionDb d;
    ReadSnapshot request(*d.pool);
    ASSERT_EQ(d.count().value(), 0);
    std::optional<int> seen;
    auto wrote = run_in_transaction(*d.pool, [&](SQLite::Database& db) -> Result<void> {
        db.exec("INSERT INTO t (v) VALUES ('a')");
        auto n = d.count();
        if (!n) return std::unexpected(n.error());
        seen = *n;
        return run_on_connection(*d.pool, [](SQLite::Database& same) -> Result<void> {
            same.exec("INSERT INTO t (v) VALUES ('b')");
            return {};
        });
    });
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(d.count().value(), 2);
}

TEST(ReleaseForOutside, ARequestWaitingOutsideHoldsNoConnectionAndReadsAfreshAfterwards) {
    // One connection in the pool: while the request waits on a server outside, another
    // thread reads and writes with it, and the request's next read sees that write.
    OneConnectionDb d;
    ASSERT_TRUE(d.insert("a"));
    ReadSnapshot request(*d.pool);
    ASSERT_EQ(d.count().value(), 1);
    {
        ReleaseForOutside outside("the test server");
        EXPECT_TRUE(outside.ok());
        std::thread([&] {
            EXPECT_EQ(d.count().value(), 1);
            EXPECT_TRUE(d.insert("b"));
        }).join();
    }
    EXPECT_EQ(d.count().value(), 2);
    // Given back once more at the next exchange; a thread without a snapshot holds nothing.
    {
        ReleaseForOutside outside("the test server");
        EXPECT_TRUE(outside.ok());
        std::thread([&] {
            ReleaseForOutside job_outside("the test server");
            EXPECT_TRUE(job_outside.ok());
        }).join();
        std::thread([&] { EXPECT_TRUE(d.insert("c")); }).join();
    }
    EXPECT_EQ(d.count().value(), 3);
}

TEST(ReleaseForOutsideDeathTest, WaitingOutsideWhileHoldingAConnectionStopsTheTestBuild) {
    if (!nested_waits_stop_the_process()) GTEST_SKIP() << "only the sanitized test build stops at such a wait";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneConnectionDb d;
    // Inside a connection body, a read body in the request's snapshot, and a write.
    EXPECT_DEATH((void)run_on_connection(*d.pool, [&](SQLite::Database&) -> Result<void> {
        ReleaseForOutside outside("the register");
        return {};
    }),
                 "waited on the register while it held a database connection");
    EXPECT_DEATH(
        {
            ReadSnapshot request(*d.pool);
            (void)run_read(*d.pool, [&](SQLite::Database&) -> Result<void> {
                ReleaseForOutside outside("the register");
                return {};
            });
        },
        "waited on the register inside a database body");
    EXPECT_DEATH((void)run_in_transaction(*d.pool, [&](SQLite::Database&) -> Result<void> {
        ReleaseForOutside outside("the register");
        return {};
    }),
                 "a thread running writes waited on the register");
    // A read made while the exchange is still going would hold a connection through it.
    EXPECT_DEATH(
        {
            ReleaseForOutside outside("the register");
            (void)d.count();
        },
        "asked for a connection while it waited on the register");
}
