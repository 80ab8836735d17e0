// The write-ahead log's bytes reach the file when SQLite counts on them. A full disk: a
// commit whose bytes do not all reach the file fails and leaves nothing, every commit
// reported done is in the file afterwards, readers go on reading, and writing works again
// once space returns, without reopening. A commit's frames, also those SQLite rewrites
// after writing them, are in the file as soon as the commit returns.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "small_disk.hpp"
#include "vorandel/storage/pool.hpp"
#include "../src/wal_write_combining.hpp"

namespace fs = std::filesystem;
using namespace vorandel;
using namespace vorandel::storage;

namespace {

constexpr std::uint64_t kDiskBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kRoomBytes = 192 * 1024;  // left free once the schema is in
constexpr int kMaxCommits = 2'000;                 // far more than the room holds
constexpr int kRefusalsWanted = 3;

// A commit of several pages: a row named `value` with 12 KiB of filler.
const char* kInsert = "INSERT INTO t (v, filler) VALUES (?1, zeroblob(12288))";

// Leaves `room` bytes free on the disk.
void leave_room(test_support::SmallDisk& disk, std::uint64_t room) {
    const std::uint64_t used = kDiskBytes - disk.free_bytes();
    ASSERT_TRUE(disk.resize(used + room));
}

struct Outcome {
    std::set<std::string> stored;   // reported done
    std::set<std::string> refused;  // reported failed
    std::string first_error;
};

// The values in t, read by a connection of its own (SQLite's own file layer).
std::set<std::string> values_in(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 5'000);
    SQLite::Statement q(db, "SELECT v FROM t");
    std::set<std::string> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
}

void expect_sound(const fs::path& file, const Outcome& outcome) {
    const auto found = values_in(file);
    for (const auto& v : outcome.stored) EXPECT_TRUE(found.contains(v)) << "reported done, not in the file: " << v;
    for (const auto& v : outcome.refused) EXPECT_FALSE(found.contains(v)) << "refused, yet in the file: " << v;
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 5'000);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace

// SQLite's sync setting decides when it syncs the log, never whether a write error
// reaches it: with every setting a connection through the layer fails the commit that
// does not fit, keeps every commit it reported done, and commits again once space returns.
TEST(WalDiskFull, EveryCommitReportedDoneIsInTheFileWhateverTheSyncSetting) {
    VORANDEL_SMALL_DISK(disk, kDiskBytes);
    const char* vfs = wal_write_combining_vfs();
    ASSERT_NE(vfs, nullptr);
    const auto late_before = wal_write_counts().late_runs;
    for (const char* sync : {"OFF", "NORMAL", "FULL"}) {
        SCOPED_TRACE(std::string("synchronous = ") + sync);
        const fs::path file = disk.path() / (std::string("s-") + sync + ".db");
        ASSERT_TRUE(disk.resize(kDiskBytes));
        Outcome outcome;
        {
            SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5'000, vfs);
            db.exec("PRAGMA journal_mode = WAL");
            db.exec(std::string("PRAGMA synchronous = ") + sync);
            db.exec("PRAGMA wal_autocheckpoint = 0");  // the log only grows: the disk fills
            db.exec("CREATE TABLE t (v TEXT PRIMARY KEY, filler BLOB)");
            leave_room(disk, kRoomBytes);
            ASSERT_FALSE(HasFatalFailure());
            for (int i = 0; i < kMaxCommits && outcome.refused.size() < kRefusalsWanted; ++i) {
                const std::string value = "v" + std::to_string(i);
                try {
                    SQLite::Statement q(db, kInsert);
                    q.bind(1, value);
                    q.exec();
                    outcome.stored.insert(value);
                } catch (const SQLite::Exception& e) {
                    if (outcome.first_error.empty()) outcome.first_error = e.what();
                    outcome.refused.insert(value);
                }
            }
            ASSERT_EQ(outcome.refused.size(), static_cast<std::size_t>(kRefusalsWanted));
            ASSERT_FALSE(outcome.stored.empty());
            EXPECT_EQ(outcome.first_error, "database or disk is full");
            // Another reader finds exactly what was reported done, while the disk is full.
            EXPECT_EQ(values_in(file), outcome.stored);

            ASSERT_TRUE(disk.resize(kDiskBytes));
            SQLite::Statement again(db, kInsert);
            again.bind(1, "after");
            ASSERT_NO_THROW(again.exec());
            outcome.stored.insert("after");
            EXPECT_EQ(values_in(file), outcome.stored);
        }
        expect_sound(file, outcome);
    }
    EXPECT_EQ(wal_write_counts().late_runs, late_before);
}

// The pool's writer (whose commits leave the log sync to the pool): a write that does not
// fit is answered with SQLite's error, and the writer goes on once space returns.
TEST(WalDiskFull, ThePoolRefusesAWriteThatDoesNotFitAndWritesAgainOnceSpaceReturns) {
    VORANDEL_SMALL_DISK(disk, kDiskBytes);
    const fs::path file = disk.path() / "p.db";
    const auto late_before = wal_write_counts().late_runs;
    Outcome outcome;
    {
        auto pool = Pool::open(file.string()).value();
        ASSERT_TRUE(run_in_transaction(*pool, [](SQLite::Database& db) -> Result<void> {
            db.exec("CREATE TABLE t (v TEXT PRIMARY KEY, filler BLOB)");
            return {};
        }));
        leave_room(disk, kRoomBytes);
        ASSERT_FALSE(HasFatalFailure());
        auto insert = [&](const std::string& value) {
            return run_in_transaction(*pool, [&](SQLite::Database& db) -> Result<void> {
                SQLite::Statement q(db, kInsert);
                q.bind(1, value);
                q.exec();
                return {};
            });
        };
        for (int i = 0; i < kMaxCommits && outcome.refused.size() < kRefusalsWanted; ++i) {
            const std::string value = "v" + std::to_string(i);
            if (auto done = insert(value); done) {
                outcome.stored.insert(value);
            } else {
                if (outcome.first_error.empty()) outcome.first_error = done.error().to_string();
                outcome.refused.insert(value);
            }
        }
        ASSERT_EQ(outcome.refused.size(), static_cast<std::size_t>(kRefusalsWanted));
        ASSERT_FALSE(outcome.stored.empty());
        EXPECT_NE(outcome.first_error.find("database or disk is full"), std::string::npos) << outcome.first_error;
        EXPECT_EQ(values_in(file), outcome.stored);
        auto read = with_connection<std::int64_t>(*pool, [](SQLite::Database& db) -> Result<std::int64_t> {
            return db.execAndGet("SELECT COUNT(*) FROM t").getInt64();
        });
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, static_cast<std::int64_t>(outcome.stored.size()));

        ASSERT_TRUE(disk.resize(kDiskBytes));
        for (const char* value : {"after-1", "after-2"}) {
            auto done = insert(value);
            ASSERT_TRUE(done) << done.error().to_string();
            outcome.stored.insert(value);
        }
        EXPECT_EQ(values_in(file), outcome.stored);
    }
    expect_sound(file, outcome);
    EXPECT_EQ(wal_write_counts().late_runs, late_before);
}

// A write larger than the page cache puts some pages into the log before its commit and
// writes some of them again; SQLite then corrects the checksums of the commit's frames,
// rewriting their headers after the last frame is written. A copy of the files taken right
// after the commit (a crash then) recovers the whole commit: every header is in the file.
TEST(WalLog, ACommitThatRewroteItsFramesIsWholeInACopyTakenRightAfterIt) {
    const char* vfs = wal_write_combining_vfs();
    ASSERT_NE(vfs, nullptr);
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vorandel-wal-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    auto content = [](SQLite::Database& db) {
        return db.execAndGet("SELECT COUNT(*) || ':' || group_concat(hex(v), '') FROM (SELECT v FROM t ORDER BY k)")
            .getString();
    };
    for (const char* sync : {"OFF", "NORMAL"}) {
        SCOPED_TRACE(std::string("synchronous = ") + sync);
        const fs::path file = dir / (std::string("r-") + sync + ".db");
        const fs::path copy = dir / (std::string("copy-") + sync + ".db");
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5'000, vfs);
        db.exec("PRAGMA journal_mode = WAL");
        db.exec(std::string("PRAGMA synchronous = ") + sync);
        db.exec("PRAGMA wal_autocheckpoint = 0");
        db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
        db.exec("PRAGMA cache_size = 10");
        const auto frames_before = (fs::file_size(file.string() + "-wal") - 32) / (4096 + 24);
        const auto before = wal_write_counts();
        db.exec("BEGIN");
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO t SELECT i, randomblob(900) FROM n");
        db.exec("UPDATE t SET v = randomblob(900) WHERE k % 3 = 0");
        db.exec("COMMIT");
        const std::string committed = content(db);
        // SQLite wrote pages of the commit again in place (two writes a frame otherwise).
        const auto frames = (fs::file_size(file.string() + "-wal") - 32) / (4096 + 24) - frames_before;
        const auto after = wal_write_counts();
        EXPECT_GT(after.log_appends - before.log_appends, 2 * frames);
        // Every byte was in the file before SQLite published the commit.
        EXPECT_EQ(after.late_runs, before.late_runs);

        fs::copy_file(file, copy);
        fs::copy_file(file.string() + "-wal", copy.string() + "-wal");
        SQLite::Database recovered(copy.string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(content(recovered), committed);
        EXPECT_EQ(recovered.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
