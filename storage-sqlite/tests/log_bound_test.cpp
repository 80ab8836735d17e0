// The write-ahead log's bound: while reads overlap without a gap, the log file stays
// within twice the restart size (and the commit that crosses it), its file is cut back
// once the load is over, and a log left behind by an earlier run is cut back at the start.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace fs = std::filesystem;
using namespace vorandel;
using namespace vorandel::storage;

namespace {

// A log frame: a page of 4 KiB and its 24-byte header; the file starts with a 32-byte header.
constexpr std::uintmax_t kFrameBytes = 4096 + 24;
constexpr std::uintmax_t kLogHeaderBytes = 32;

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("vorandel-log-bound-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::uintmax_t log_file_size(const fs::path& db) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(db.string() + "-wal"), ec);
    return ec ? 0 : size;
}

// One commit of twenty rows of 3,000 bytes: about 22 pages in the log.
constexpr int kRowsPerCommit = 20;
Result<void> write_rows(Pool& pool) {
    return run_in_transaction(pool, [](SQLite::Database& c) -> Result<void> {
        c.exec("INSERT INTO big SELECT randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
               "SELECT i + 1 FROM n WHERE i < 20) SELECT i FROM n)");
        return {};
    });
}

std::int64_t count_rows(Pool& pool) {
    auto rows = with_read<std::int64_t>(pool, [](SQLite::Database& c) -> Result<std::int64_t> {
        return c.execAndGet("SELECT COUNT(*) FROM big").getInt64();
    });
    EXPECT_TRUE(rows);
    return rows.value_or(-1);
}

// Reads that overlap without a gap: each reader begins a read, works through a query
// that takes far longer than a short wait for readers, and ends its read only once the
// other reader has begun a new one, so that at every moment one read is running.
class OverlappingReads {
public:
    explicit OverlappingReads(Pool& pool) : pool_(pool) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { read_until_stopped(); });
        std::unique_lock lock(mutex_);
        // Both readers are under way before the writes begin.
        ready_.wait_for(lock, std::chrono::seconds(60), [this] { return began_ >= 2; });
    }
    ~OverlappingReads() { stop(); }
    OverlappingReads(const OverlappingReads&) = delete;
    OverlappingReads& operator=(const OverlappingReads&) = delete;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    [[nodiscard]] int reads() {
        std::lock_guard lock(mutex_);
        return began_;
    }
    [[nodiscard]] bool failed() const { return failed_.load(); }

private:
    void read_until_stopped() {
        for (;;) {
            ReadSnapshot snapshot(pool_);
            if (count_rows(pool_) < 0) failed_ = true;  // the read is under way from here
            int mine = 0;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                mine = ++began_;
            }
            ready_.notify_all();
            auto long_query = with_read<std::int64_t>(pool_, [](SQLite::Database& c) -> Result<std::int64_t> {
                return c
                    .execAndGet("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                                "SELECT COUNT(*) FROM n")
                    .getInt64();
            });
            if (!long_query || *long_query != 1'000'000) failed_ = true;
            std::unique_lock lock(mutex_);
            if (!ready_.wait_for(lock, std::chrono::seconds(120), [&] { return began_ > mine || stopping_; })) {
                failed_ = true;
            }
            if (stopping_) return;
        }
    }

    Pool& pool_;
    std::mutex mutex_;
    std::condition_variable ready_;
    int began_ = 0;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::vector<std::thread> threads_;
};

PoolOptions small_log() {
    PoolOptions options;
    options.checkpoint_pages = 100;
    options.log_restart_pages = 200;
    return options;
}

}  // namespace

TEST(LogBound, TheLogStaysWithinItsBoundWhileReadsOverlapAndIsCutBackAfter) {
    TempFolder folder;
    const fs::path db = folder.path() / "p.db";
    const PoolOptions options = small_log();
    auto pool = Pool::open(db.string(), options).value();
    ASSERT_TRUE(run_on_connection(*pool, [](SQLite::Database& c) -> Result<void> {
        c.exec("CREATE TABLE big (b BLOB)");
        return {};
    }));
    // The bound is twice the restart size; the commit that crosses it is written whole.
    const std::uintmax_t bound =
        kLogHeaderBytes + (2 * static_cast<std::uintmax_t>(options.log_restart_pages) + 40) * kFrameBytes;
    // When the log starts over its file is cut back to the restart size.
    const std::uintmax_t limit = kLogHeaderBytes + static_cast<std::uintmax_t>(options.log_restart_pages) * kFrameBytes;

    // About 3,300 pages, eight times the bound, while a read is always running. Each write
    // is made as a request makes it: after a read of its own on the same thread.
    constexpr int kCommits = 150;
    std::uintmax_t peak = 0;
    {
        OverlappingReads reads(*pool);
        ASSERT_GE(reads.reads(), 2);
        for (int i = 0; i < kCommits; ++i) {
            ReadSnapshot request(*pool);
            ASSERT_EQ(count_rows(*pool), i * kRowsPerCommit);
            ASSERT_TRUE(write_rows(*pool));
            peak = std::max(peak, log_file_size(db));
            ASSERT_LE(peak, bound) << "after commit " << i << ", " << reads.reads() << " reads";
        }
        const int during = reads.reads();
        reads.stop();
        EXPECT_FALSE(reads.failed());
        EXPECT_GE(during, 4);  // the reads went on through the writes
    }
    EXPECT_GT(peak, limit);  // the log did reach past its restart size

    // Once the reads are over the log starts over within its restart size, and its file
    // is cut back to that size.
    int more = 0;
    while (log_file_size(db) > limit && more < 100) {
        ASSERT_TRUE(write_rows(*pool));
        ++more;
    }
    EXPECT_LE(log_file_size(db), limit) << more << " more commits";
    EXPECT_EQ(count_rows(*pool), (kCommits + more) * kRowsPerCommit);
}

TEST(LogBound, AStartOnALargeLogLeftBehindCutsItBack) {
    TempFolder folder;
    const fs::path db = folder.path() / "p.db";
    // A connection of another program keeps the log from being removed when the pool
    // closes, as a process that ended without closing the database leaves it.
    std::optional<SQLite::Database> other;
    {
        // The default restart size: about 1,800 pages stay in the log.
        auto pool = Pool::open(db.string()).value();
        ASSERT_TRUE(run_on_connection(*pool, [](SQLite::Database& c) -> Result<void> {
            c.exec("CREATE TABLE big (b BLOB)");
            return {};
        }));
        other.emplace(db.string(), SQLite::OPEN_READWRITE);
        ASSERT_EQ(other->execAndGet("SELECT COUNT(*) FROM big").getInt64(), 0);
        for (int i = 0; i < 80; ++i) ASSERT_TRUE(write_rows(*pool));
    }
    const PoolOptions options = small_log();
    const std::uintmax_t limit = kLogHeaderBytes + static_cast<std::uintmax_t>(options.log_restart_pages) * kFrameBytes;
    ASSERT_GT(log_file_size(db), 4 * limit);

    auto pool = Pool::open(db.string(), options).value();
    EXPECT_LE(log_file_size(db), limit);
    // Nothing written before was lost on the way, and the books read as before.
    EXPECT_EQ(count_rows(*pool), 80 * kRowsPerCommit);
    EXPECT_EQ(other->execAndGet("SELECT COUNT(*) FROM big").getInt64(), 80 * kRowsPerCommit);
    auto check = with_read<std::string>(*pool, [](SQLite::Database& c) -> Result<std::string> {
        return c.execAndGet("PRAGMA integrity_check").getString();
    });
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
    ASSERT_TRUE(write_rows(*pool));
    EXPECT_EQ(count_rows(*pool), 81 * kRowsPerCommit);
}
