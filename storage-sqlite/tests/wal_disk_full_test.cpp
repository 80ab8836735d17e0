// A full disk under the write-ahead log: a commit whose bytes do not all reach the file
// fails and leaves nothing, every commit reported done is in the file afterwards, readers
// go on reading, and writing works again once space returns, without reopening.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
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
}

// The pool's writer (whose commits leave the log sync to the pool): a write that does not
// fit is answered with SQLite's error, and the writer goes on once space returns.
TEST(WalDiskFull, ThePoolRefusesAWriteThatDoesNotFitAndWritesAgainOnceSpaceReturns) {
    VORANDEL_SMALL_DISK(disk, kDiskBytes);
    const fs::path file = disk.path() / "p.db";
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
}
