#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/sqlite_process.hpp"

#include "wal_write_combining.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "vorandel/storage/decimal_sum.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {

using Clock = std::chrono::steady_clock;
using Body = std::function<Result<void>(SQLite::Database&)>;

// SQLite takes this size as one block for an in-memory journal, allocated and freed by
// every statement. It stays below the sizes allocators map on their own (256 KiB for the
// server, see its start-up; 128 KiB under AddressSanitizer): a block mapped and unmapped
// at every statement costs more than the journal saves (measured at 192 KiB). Above
// 128 KiB, SQLite 3.40 also fails a statement whose journal spills to its file with
// "database or disk is full".
constexpr int kStatementJournalInMemory = 120 * 1024;

// One connection with the statements compiled on it. The cache is declared last so
// that its statements are finalized before the connection closes.
struct Connection {
    std::unique_ptr<SQLite::Database> db;
    StatementCache statements;
};

namespace {

// The size the log file is cut back to when the log starts over: its restart size
// (pages of 4 KiB, each with a 24-byte header, after the log's 32-byte header).
std::int64_t log_file_limit(const PoolOptions& options) {
    return 32 + static_cast<std::int64_t>(options.log_restart_pages) * (4096 + 24);
}

Result<std::unique_ptr<Connection>> open_connection(const std::string& path, const PoolOptions& options) {
    try {
        const char* vfs = wal_write_combining_vfs();
        // The pool hands a connection to one thread at a time (with its statements), so
        // SQLite's own locking around every call on it is left off.
        auto db = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
            static_cast<int>(options.busy_timeout.count()), vfs != nullptr ? std::string(vfs) : std::string());
        db->exec("PRAGMA foreign_keys = ON");
        db->exec("PRAGMA journal_mode = WAL");
        // Every commit is on disk before it is acknowledged: in WAL mode FULL syncs the
        // log at each commit, so a commit survives power loss, not just a crash.
        db->exec("PRAGMA synchronous = FULL");
        // When the log starts over, the first commit cuts its file back to this size, so
        // that the file does not keep the largest size the log ever had.
        db->exec("PRAGMA journal_size_limit = " + std::to_string(log_file_limit(options)));
        register_decimal_functions(db->getHandle());  // the exact decimal_sum aggregate
        auto conn = std::make_unique<Connection>();
        conn->db = std::move(db);
        return conn;
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }
}

bool in_transaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

// A log left behind by a process that ended without closing the database (a crash, a
// kill, the server's own exit under load) keeps its file at the largest size it had. At
// the start it is copied back and its file cut to nothing, unless another connection
// holds it right now (then it is cut back when the log next starts over).
void cut_back_log_left_behind(SQLite::Database& db, const std::string& path, const PoolOptions& options) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path + "-wal", ec);
    if (ec || size <= static_cast<std::uintmax_t>(log_file_limit(options))) return;
    sqlite3* handle = db.getHandle();
    sqlite3_busy_timeout(handle, 0);  // never wait for another user of the file
    int log = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    sqlite3_busy_timeout(handle, static_cast<int>(options.busy_timeout.count()));
    const std::uintmax_t mib = size / (1024 * 1024);
    if (rc == SQLITE_OK) {
        spdlog::info("write-ahead log of {} MiB left by an earlier run copied back and its file cut back", mib);
    } else {
        spdlog::warn("write-ahead log of {} MiB left by an earlier run kept until the log starts over: {}", mib,
                     sqlite3_errstr(rc));
    }
}

// Runs one statement of the write protocol (BEGIN, SAVEPOINT, ...) through the cache.
void run_statement(SQLite::Database& db, const char* sql) {
    CachedStatement statement(db, sql);
    statement->exec();
}

// Runs `body`, turning what it throws into an error (std::exception) or into
// `foreign` (anything else, for the caller to rethrow).
Result<void> run_body(const Body& body, SQLite::Database& db, std::exception_ptr& foreign) {
    try {
        return body(db);
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    } catch (...) {
        foreign = std::current_exception();
        return std::unexpected(CoreError::storage("unknown exception in a database write"));
    }
}

// Deferred foreign-key violations left by a write (its own or through
// PRAGMA defer_foreign_keys) would only be reported by the COMMIT, which is shared;
// they are found here so that only the write that made them fails, as it would alone.
bool has_unresolved_foreign_keys(SQLite::Database& db) {
    int current = 0;
    int highest = 0;
    return sqlite3_db_status(db.getHandle(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0) == SQLITE_OK &&
           current != 0;
}

// Runs `body` inside a savepoint on a connection already in a transaction: released
// on success, rolled back to (and released) on failure. Returns the body's outcome; a
// savepoint statement that fails makes it a failure. A top-level write (not nested in
// another) also fails when it leaves deferred foreign keys unresolved.
Result<void> run_in_savepoint(SQLite::Database& db, const char* begin, const char* release, const char* rollback,
                              const Body& body, std::exception_ptr& foreign, bool top_level) {
    try {
        run_statement(db, begin);
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }
    Result<void> outcome = run_body(body, db, foreign);
    if (outcome && top_level && has_unresolved_foreign_keys(db)) {
        outcome = std::unexpected(CoreError::storage("FOREIGN KEY constraint failed"));
    }
    if (!in_transaction(db)) {
        // The body ended the transaction (or SQLite rolled it back on a fatal error);
        // the caller sees that the savepoint is gone.
        if (outcome) outcome = std::unexpected(CoreError::storage("the write's transaction ended inside the write"));
        return outcome;
    }
    try {
        if (outcome) {
            run_statement(db, release);
            return outcome;
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(storage_error_from(e));
    }
    try {
        run_statement(db, rollback);
        run_statement(db, release);
    } catch (const std::exception&) {
        // Left for the transaction check of the caller.
    }
    return outcome;
}

// Runs `body` directly in the transaction it opens (no savepoint): the write is the
// transaction's first, so on failure the whole transaction is rolled back, which undoes
// it alone. A savepoint would make SQLite keep, and cut back after every statement, a
// journal of every page the write changed, which makes a write of many statements (an
// import) cost the square of its size. Returns the body's outcome, a failure when it
// leaves deferred foreign keys unresolved.
Result<void> run_first_in_transaction(SQLite::Database& db, const Body& body, std::exception_ptr& foreign) {
    Result<void> outcome = run_body(body, db, foreign);
    if (outcome && has_unresolved_foreign_keys(db)) {
        outcome = std::unexpected(CoreError::storage("FOREIGN KEY constraint failed"));
    }
    if (!in_transaction(db)) {
        if (outcome) outcome = std::unexpected(CoreError::storage("the write's transaction ended inside the write"));
        return outcome;
    }
    if (!outcome) {
        try {
            run_statement(db, "ROLLBACK");
        } catch (const std::exception&) {
            // Left for the transaction check of the caller.
        }
    }
    return outcome;
}

// The queue whose group this thread is running, while it runs one.
thread_local WriteQueue* tl_writer = nullptr;
// The innermost JoinNextWrite of this thread.
thread_local JoinNextWrite* tl_join_next_write = nullptr;
// The innermost ReadSnapshot of this thread, if any.
thread_local ReadSnapshot* tl_snapshot = nullptr;
// The origin of the write whose body this thread runs, else the innermost one it registered.
thread_local const WriteOrigin* tl_write_origin = nullptr;

// Makes a job's origin current for as long as its body (and the work joined to it) runs.
class OriginOfJob {
public:
    explicit OriginOfJob(const WriteOrigin* origin) : outer_(tl_write_origin) { tl_write_origin = origin; }
    ~OriginOfJob() { tl_write_origin = outer_; }
    OriginOfJob(const OriginOfJob&) = delete;
    OriginOfJob& operator=(const OriginOfJob&) = delete;

private:
    const WriteOrigin* outer_;
};
// The pools of which this thread holds a read connection right now, once per connection.
thread_local std::vector<const Pool*> tl_held;

bool holds_read_connection(const Pool* pool) {
    return std::find(tl_held.begin(), tl_held.end(), pool) != tl_held.end();
}

// A thread that waits for a connection of a pool while it holds another of the same
// pool can wait for ever: when every connection is held by such a thread, none comes
// free. The test builds stop at the first such wait, so that the suite finds every path
// that makes one; elsewhere it is logged and the wait goes on as asked.
void report_nested_wait(const char* what) {
#ifdef VORANDEL_POOL_GUARD
    std::fprintf(stderr, "connection pool misused: %s\n", what);
    std::fflush(stderr);
    std::abort();
#else
    spdlog::error("connection pool misused: {}", what);
#endif
}

// The innermost ReleaseForOutside of this thread: it waits on a server outside.
thread_local ReleaseForOutside* tl_outside = nullptr;

// A thread that waits on a server outside the process while it holds a connection (or
// the writer) keeps it from every other request for as long as the server takes. The
// test builds stop at the first such wait, elsewhere it is logged.
void report_held_while_outside(const std::string& what) {
#ifdef VORANDEL_POOL_GUARD
    std::fprintf(stderr, "connection held while waiting outside: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
#else
    spdlog::error("connection held while waiting outside: {}", what);
#endif
}

}  // namespace

// The longest the writer waits for the readers of the moment to leave the log (or to
// move to its newest pages) when it restarts the log before its bound; a reader still
// there (a long export, say) makes it try again later.
constexpr auto kLogRestartWait = std::chrono::milliseconds(20);

// The longest the writer waits for the readers of the moment when the log reaches its
// bound: far longer than any read of the server's own, so that only a reader that holds
// the log for good (another program's connection left in a transaction, say) makes the
// writes go on past the bound.
constexpr auto kLogBoundWait = std::chrono::milliseconds(120'000);

// The busy handler of the writer's log restart: naps up to a bound, counted from the
// first wait, where the connection's own busy time-out would give up after its own
// time. The naps grow from 0.1 ms to 2 ms, so that a short wait ends soon after the
// readers leave and a long one costs little.
struct LogRestartWait {
    explicit LogRestartWait(std::chrono::milliseconds bound) : bound(bound) {}
    std::chrono::milliseconds bound;
    std::optional<std::chrono::steady_clock::time_point> ends;
    std::chrono::microseconds nap{100};
    static int retry(void* self, int) {
        auto* wait = static_cast<LogRestartWait*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (!wait->ends) wait->ends = now + wait->bound;
        if (now >= *wait->ends) return 0;
        std::this_thread::sleep_for(wait->nap);
        wait->nap = std::min(wait->nap * 2, std::chrono::microseconds(2'000));
        return 1;
    }
};

// A one-time wake-up for a thread that waits without spinning: the waiter sleeps in
// the kernel at once instead of first yielding its core in a loop, which under a
// stream of writes cost more system calls and context switches than the waits
// themselves. The flag is set and the waiter notified under the lock, so the waiter
// (whose stack holds this) cannot return before the releasing thread is done with it.
class WakeUp {
public:
    void release() {
        std::lock_guard lock(mutex_);
        set_ = true;
        ready_.notify_one();
    }
    void acquire() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool set_ = false;
};

// One caller's write, on the caller's stack while it waits.
struct WriteJob {
    const Body* body = nullptr;
    const Body* joined = nullptr;  // work of a JoinNextWrite, run after a successful body
    Result<void> result;
    std::exception_ptr foreign;
    enum class Joined { NotRun, Ran, Failed } joined_outcome = Joined::NotRun;
    // Released once: when the job's group has committed or rolled back, or, with `lead`
    // set, when the waiting caller is to run the next group itself.
    WakeUp done;
    bool lead = false;  // under the queue's mutex
    // The job starts a transaction of its own: it is never put behind other jobs of a
    // group (where it would run in a savepoint).
    bool alone = false;
    // What the caller's thread made the write for; current while its body runs.
    const WriteOrigin* origin = nullptr;
};

// A large write's page cache: while its group runs the writer keeps up to 64 MiB of
// pages, so that a page the write changes again is still in memory (SQLite's default of
// 2 MiB wrote such pages into the log and read them back); afterwards the cache is
// set back and its memory freed.
class LargeWriteCache {
public:
    LargeWriteCache(SQLite::Database& db, bool large) : db_(large ? &db : nullptr) {
        if (db_ == nullptr) return;
        try {
            previous_ = db_->execAndGet("PRAGMA cache_size").getInt64();
            db_->exec("PRAGMA cache_size = -65536");
        } catch (const std::exception& e) {
            spdlog::debug("a large write keeps the writer's page cache: {}", e.what());
            db_ = nullptr;
        }
    }
    ~LargeWriteCache() {
        if (db_ == nullptr) return;
        try {
            db_->exec("PRAGMA cache_size = " + std::to_string(previous_));
            db_->exec("PRAGMA shrink_memory");
        } catch (const std::exception& e) {
            spdlog::debug("the writer's page cache was not set back: {}", e.what());
        }
    }
    LargeWriteCache(const LargeWriteCache&) = delete;
    LargeWriteCache& operator=(const LargeWriteCache&) = delete;

private:
    SQLite::Database* db_;
    std::int64_t previous_ = 0;
};

struct WriteQueue {
    WriteQueue(const Pool* owner, std::string path, PoolOptions options)
        : owner(owner), path(std::move(path)), options(options) {}

    // Queues the job and returns once its group has been committed or rolled back.
    //
    // There is no writer thread to hand the job to: the caller that finds the writer
    // idle runs the queue itself (it "leads"), on the writer connection, one group at a
    // time. After its own group it passes the lead to the oldest waiting job, whose
    // caller then runs the next group, and returns. A lone caller thus writes without
    // waking any other thread, and under load one leader commits everyone waiting.
    void submit(WriteJob& job) {
        {
            std::unique_lock lock(mutex);
            queue.push_back(&job);
            if (leading) {
                lock.unlock();
                job.done.acquire();
                if (!job.lead) return;  // done by another caller's group
            } else {
                leading = true;
            }
        }
        lead_one_group();
    }

    // Asks the writer to finish and waits until no caller is running a group (unless
    // called from inside one), then closes the writer connection and the checkpointer.
    void stop() {
        {
            std::unique_lock lock(mutex);
            stopping = true;
            if (tl_writer != this) idle.wait(lock, [this] { return !leading; });
        }
        checkpoint_wake.notify_one();
        if (checkpointer.joinable()) checkpointer.join();
        if (tl_writer != this) conn.reset();  // else the leader closes it when it is done
    }

    // Called by SQLite after each commit of the writer with the log's size in pages.
    //
    // The checkpointer is asked for a checkpoint each time `checkpoint_pages` pages were
    // added since the last one. (Not whenever the log is that large: while readers keep
    // it from starting over, that meant a checkpoint, with its two syncs, after every
    // commit.) The log starts over by itself when a write begins after a checkpoint that
    // copied all of it, while no reader uses it; under a steady stream of requests that
    // moment may not come. So once the log holds `log_restart_pages`, the writer waits
    // for the checkpointer to come close and then restarts the log itself, copying the
    // last few pages and waiting a few milliseconds at most for the readers of the moment.
    //
    // While reads overlap without a gap some reader always holds the log, and such short
    // waits never succeed. So the log has a bound, twice `log_restart_pages`: the commit
    // that reaches it restarts the log whatever the readers do. It holds the writes, copies
    // the log back once the reads that began before it have ended, and starts the log over
    // once the reads that began before that copy was whole have ended too. Reads that
    // begin after it find every page in the database file, leave the log alone and do not
    // hold the restart up. So the log holds at most its bound and the commit that crosses
    // it, and the writes pause about as long as the longest read of that moment.
    static int after_commit(void* self, sqlite3* db, const char* name, int pages) {
        static_cast<WriteQueue*>(self)->plan_checkpoint(db, name, pages);
        return SQLITE_OK;
    }

    [[nodiscard]] int log_bound_pages() const { return 2 * options.log_restart_pages; }

    void plan_checkpoint(sqlite3* db, const char* name, int pages) {
        if (pages >= log_bound_pages() && pages >= log_bound_retry_pages) {
            restart_log_at_bound(db, name, pages);
            return;
        }
        int copied = checkpointed_pages.load(std::memory_order_relaxed);
        if (pages < copied) copied = 0;  // the log has started over since
        const int fresh = pages - copied;
        const int close_enough = std::max(options.checkpoint_pages / 8, 1);
        const bool restart_due = pages >= options.log_restart_pages && pages >= log_restart_retry_pages;
        // While the checkpointer runs the log cannot be restarted (SQLite refuses a
        // second checkpoint at once): the writer tries again after a later commit, and
        // meanwhile asks for no further checkpoint, so that the checkpointer falls idle.
        const bool checkpointing = checkpoint_running.load(std::memory_order_acquire);
        bool wanted = fresh >= options.checkpoint_pages;
        if (restart_due) {
            if (!checkpointing && fresh <= close_enough) {
                restart_log(db, name, pages);
                return;
            }
            wanted = !checkpointing && fresh > close_enough;
        }
        if (wanted) {
            {
                std::lock_guard lock(mutex);
                checkpoint_wanted = true;
            }
            checkpoint_wake.notify_one();
        }
    }

    // Copies the rest of the log back and has the next write start it over, on the
    // writer connection (which holds the writes meanwhile), waiting up to `bound` for the
    // readers still on the log. The first commit after the restart cuts the file back to
    // the size limit every connection is opened with. Returns SQLite's result; `log` is
    // negative when another checkpoint held the log (nothing was done).
    int checkpoint_and_restart(sqlite3* db, const char* name, std::chrono::milliseconds bound, int& log) {
        LogRestartWait wait(bound);
        sqlite3_busy_handler(db, &LogRestartWait::retry, &wait);
        int copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, &log, &copied);
        sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
        if (rc == SQLITE_OK) {
            checkpointed_pages.store(0, std::memory_order_relaxed);
            log_restart_retry_pages = 0;
            log_bound_retry_pages = 0;
        } else if (copied > 0) {
            checkpointed_pages.store(copied, std::memory_order_relaxed);
        }
        return rc;
    }

    // As checkpoint_and_restart, trying again until `bound` has passed. SQLite waits for
    // the one reader it found on an old part of the log; while reads overlap, reads that
    // begin later can take over that reader's place in the log in turn, so that one wait
    // would never end, although they need nothing the copy overwrites. Each new attempt
    // waits only for what still holds the log back.
    int restart_waiting_for_readers(sqlite3* db, const char* name, std::chrono::milliseconds bound, int& log) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const int rc = checkpoint_and_restart(db, name, std::min(bound, std::chrono::milliseconds(kLogRestartWait)),
                                                  log);
            if (rc != SQLITE_BUSY || Clock::now() >= deadline) return rc;
            // Another program's checkpoint holds the log: SQLite did not wait.
            if (log < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The restart before the bound: readers still on the log are waited for briefly; if
    // one stays, the log goes on growing and the restart is tried again once it has grown
    // by half its restart size.
    void restart_log(sqlite3* db, const char* name, int pages) {
        const std::unique_lock checkpoint(checkpoint_mutex, std::try_to_lock);
        if (!checkpoint.owns_lock()) return;  // the checkpointer is copying: at a later commit
        int log = 0;
        const int rc = checkpoint_and_restart(db, name, kLogRestartWait, log);
        if (rc == SQLITE_OK) return;
        // Another checkpoint held the log (nothing was done): try again at the next commit.
        if (log >= 0) log_restart_retry_pages = pages + options.log_restart_pages / 2;
        if (rc != SQLITE_BUSY) spdlog::warn("write-ahead log restart failed: {}", sqlite3_errstr(rc));
    }

    // The restart at the bound: waits for a copy the checkpointer is making, then for the
    // readers of the moment, up to kLogBoundWait. A reader that holds the log longer is
    // given up on, and the restart is tried again once the log has grown by another bound.
    void restart_log_at_bound(sqlite3* db, const char* name, int pages) {
        // A thread that holds a read of this pool (which the pool's rules forbid while it
        // writes) would wait for itself: it only waits briefly.
        const auto bound = holds_read_connection(owner) ? kLogRestartWait : kLogBoundWait;
        const auto started = Clock::now();
        int log = 0;
        int rc = SQLITE_BUSY;
        {
            const std::lock_guard checkpoint(checkpoint_mutex);
            rc = restart_waiting_for_readers(db, name, bound, log);
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (rc == SQLITE_OK) {
            spdlog::debug("write-ahead log started over at its bound of {} pages after {} ms", pages, waited);
            return;
        }
        // Another checkpoint held the log (nothing was done): try again at the next commit.
        if (log >= 0) log_bound_retry_pages = pages + log_bound_pages();
        spdlog::warn("write-ahead log of {} pages not started over at its bound after {} ms: {}; tried again at {} "
                     "pages",
                     pages, waited, sqlite3_errstr(rc), log_bound_retry_pages);
    }

    // The checkpointer: copies the log back on a connection of its own whenever the
    // writer asks. A passive checkpoint never waits for (or blocks) readers and writers.
    void checkpoint_when_asked() {
        std::unique_ptr<Connection> own;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                checkpoint_wake.wait(lock, [this] { return stopping || checkpoint_wanted; });
                if (stopping) break;
                checkpoint_wanted = false;
            }
            if (!own) {
                auto opened = open_connection(path, options);
                if (!opened) {
                    spdlog::warn("write-ahead log checkpoint skipped: {}", opened.error().to_string());
                    continue;
                }
                own = std::move(*opened);
            }
            int log = 0;
            int copied = 0;
            int rc = SQLITE_OK;
            {
                // The writer's restart at the log's bound waits for this copy to end.
                const std::lock_guard checkpoint(checkpoint_mutex);
                checkpoint_running.store(true, std::memory_order_release);
                rc = sqlite3_wal_checkpoint_v2(own->db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                               &copied);
                if (rc == SQLITE_OK && copied > 0) checkpointed_pages.store(copied, std::memory_order_relaxed);
                checkpoint_running.store(false, std::memory_order_release);
            }
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                spdlog::warn("write-ahead log checkpoint failed: {}", sqlite3_errstr(rc));
            }
        }
    }

    // Runs the group at the head of the queue (the leader's own job is its first) on
    // the writer connection, then passes the lead on or gives it up, waits until the
    // group's commit is on disk, and answers the group's other callers.
    //
    // The commit itself does not wait for the disk: its log is synced after the lead has
    // passed, so the next group runs while this one's sync is in flight, and one sync
    // covers every group committed before it began. A caller hears back only once a
    // sync that began after its group's commit has ended.
    void lead_one_group() {
        std::vector<WriteJob*> group;
        group.reserve(kMaxWriteGroup);
        {
            std::lock_guard lock(mutex);
            take_queued(group);
        }
        WriteQueue* const outer = tl_writer;
        tl_writer = this;
        const std::optional<std::uint64_t> commit = run_group(group);
        tl_writer = outer;

        WriteJob* next = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                next = queue.front();
                next->lead = true;
            } else {
                leading = false;
                if (stopping) conn.reset();
            }
        }
        // The next leader first, so that the next group starts while this one's log is
        // synced and its callers are woken. A released job may be gone at once (it lives
        // on its caller's stack); the group's first is the leader's own.
        if (next != nullptr) {
            next->done.release();
        } else {
            idle.notify_all();
        }
        if (commit) {
            if (auto durable = make_durable(*commit); !durable) {
                for (WriteJob* job : group) {
                    if (job->result) fail(*job, durable.error());
                }
            }
        }
        for (std::size_t i = 1; i < group.size(); ++i) group[i]->done.release();
    }

    // After a commit, by the leader still holding the writer connection: numbers the
    // commit and takes the log's sync handle. A log without a handle is synced here,
    // before the lead passes; a commit outside WAL mode has synced itself.
    std::uint64_t note_commit(SQLite::Database& db) {
        std::shared_ptr<const LogSync> handle;
        std::optional<CoreError> failed;
        if (deferred_log_sync) {
            handle = log_sync_of(db.getHandle());
            if (handle == nullptr) {
                if (const int rc = sync_log_now(db.getHandle()); rc != SQLITE_OK) {
                    failed = CoreError::storage(std::string("write-ahead log sync failed: ") + sqlite3_errstr(rc));
                }
            }
        }
        std::lock_guard lock(sync_mutex);
        const std::uint64_t seq = ++committed_seq;
        if (handle != nullptr) {
            log_sync = std::move(handle);
        } else if (!failed) {
            synced_seq = seq;  // a sync of the log covers every earlier write to it too
        } else if (!log_failure) {
            log_failure = failed;
            spdlog::error("{}; no further writes are accepted until the server restarts", failed->to_string());
        }
        return seq;
    }

    // Returns once commit `seq` is on disk: after a sync that began after it, run by
    // this caller or by another that got there first. A failed sync fails every commit
    // it was to cover and every later one (what reached the disk is unknown from then
    // on); the server must be restarted to write again.
    Result<void> make_durable(std::uint64_t seq) {
        std::unique_lock lock(sync_mutex);
        for (;;) {
            if (synced_seq >= seq) return {};
            if (log_failure) return std::unexpected(*log_failure);
            if (syncing) {
                synced.wait(lock);
                continue;
            }
            syncing = true;
            const std::uint64_t target = committed_seq;
            const std::shared_ptr<const LogSync> handle = log_sync;
            lock.unlock();
            const int error = handle->sync();
            lock.lock();
            syncing = false;
            if (error == 0) {
                synced_seq = std::max(synced_seq, target);
            } else if (!log_failure) {
                log_failure = CoreError::storage(std::string("write-ahead log sync failed: ") + std::strerror(error));
                spdlog::error("{}; no further writes are accepted until the server restarts",
                              log_failure->to_string());
            }
            synced.notify_all();
        }
    }

    // A failed log sync, if any; from then on every write fails.
    std::optional<CoreError> sticky_log_failure() {
        std::lock_guard lock(sync_mutex);
        return log_failure;
    }

    static void fail(WriteJob& job, const CoreError& error) {
        job.result = std::unexpected(error);
        // Work that ran in a write now undone is pending again for its owner.
        if (job.joined_outcome == WriteJob::Joined::Ran) job.joined_outcome = WriteJob::Joined::NotRun;
    }

    // BEGIN IMMEDIATE; a failure (the lock held elsewhere past the busy time-out, an
    // I/O error) is returned.
    Result<void> begin(SQLite::Database& db) {
        try {
            run_statement(db, "BEGIN IMMEDIATE");
            return {};
        } catch (const std::exception& e) {
            auto error = storage_error_from(e);
            rollback(db);
            return std::unexpected(error);
        }
    }

    static void rollback(SQLite::Database& db) {
        if (!in_transaction(db)) return;
        try {
            run_statement(db, "ROLLBACK");
        } catch (const std::exception&) {
        }
    }

    // Runs one job of the group; `first` when nothing else has been written in the
    // transaction yet (a failure then rolls the transaction back: it held this job only).
    // Later jobs run in a savepoint, rolled back to on failure.
    void run_job(SQLite::Database& db, WriteJob& job, bool first) {
        const OriginOfJob origin(job.origin);
        job.result = first ? run_first_in_transaction(db, *job.body, job.foreign)
                           : run_in_savepoint(db, "SAVEPOINT vorandel_write", "RELEASE vorandel_write",
                                              "ROLLBACK TO vorandel_write", *job.body, job.foreign, true);
        // PRAGMA defer_foreign_keys lasts until the transaction ends; it must not reach
        // the next write of the group.
        // Setting a pragma expires every prepared statement of the connection, so it is
        // reset only when a job turned it on. The cached read compiles the flag's value
        // in, but turning it on expires that statement too, so it is compiled again
        // before it answers: it never misses a job's ON (at worst, after a transaction
        // that ended with the flag on, it reports an ON already gone and the flag is
        // set off once more).
        if (in_transaction(db)) {
            try {
                CachedStatement deferred(db, "PRAGMA defer_foreign_keys");
                const bool on = deferred->executeStep() && deferred->getColumn(0).getInt() != 0;
                deferred->reset();
                if (on) run_statement(db, "PRAGMA defer_foreign_keys = OFF");
            } catch (const std::exception&) {
            }
        }
        if (!job.result || job.joined == nullptr || !in_transaction(db)) return;
        std::exception_ptr ignored;
        auto joined = run_in_savepoint(db, "SAVEPOINT vorandel_joined", "RELEASE vorandel_joined",
                                       "ROLLBACK TO vorandel_joined", *job.joined, ignored, true);
        job.joined_outcome = joined ? WriteJob::Joined::Ran : WriteJob::Joined::Failed;
        if (!joined) {
            // Its owner hears of it through JoinNextWrite::state() and reports it.
            spdlog::debug("work joined to a write was not stored: {}", joined.error().to_string());
        }
        if (!in_transaction(db)) fail(job, CoreError::storage("the write's transaction ended inside joined work"));
    }

    // While a log sync is in flight, this group's commit could not be synced before it
    // ends anyway: the writes queued meanwhile join the group instead of waiting for
    // the next one (fewer commits, and pages shared by more writes).
    void take_arrivals(std::vector<WriteJob*>& group) {
        if (!syncing.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex);
        take_queued(group);
    }

    // Moves waiting jobs into the group, in order, up to kMaxWriteGroup; a job that
    // must be alone ends the group unless it is its first. Under `mutex`.
    void take_queued(std::vector<WriteJob*>& group) {
        while (!queue.empty() && group.size() < kMaxWriteGroup) {
            if (queue.front()->alone && !group.empty()) return;
            group.push_back(queue.front());
            queue.pop_front();
        }
    }

    // Runs the group in one transaction; returns the commit's number when it committed.
    std::optional<std::uint64_t> run_group(std::vector<WriteJob*>& group) {
        if (auto failure = sticky_log_failure()) {
            for (WriteJob* job : group) fail(*job, *failure);
            return std::nullopt;
        }
        if (!conn) {
            auto opened = open_connection(path, options);
            if (!opened) {
                for (WriteJob* job : group) fail(*job, opened.error());
                return std::nullopt;
            }
            conn = std::move(*opened);
            // A savepoint's journal stays in memory while it is small (see Pool::open) and
            // moves to a temporary file beyond that: an in-memory journal is cut back after
            // every statement by walking it from its start, so a large write in a savepoint
            // (one that is not the first of its group) would cost the square of its size.
            // Large writes (with_large_transaction) are always the first of their group.
            try {
                conn->db->exec("PRAGMA temp_store = FILE");
            } catch (const std::exception& e) {
                spdlog::debug("writer connection keeps its default temporary store: {}", e.what());
            }
            // In WAL mode the writer's commits do not sync the log themselves: the leader
            // syncs it after passing the lead (see lead_one_group), and no caller is
            // answered before that. Checkpoints and the log's header are still synced by
            // SQLite. In any other journal mode commits stay synchronous FULL.
            try {
                if (conn->db->execAndGet("PRAGMA journal_mode").getString() == "wal") {
                    conn->db->exec("PRAGMA synchronous = NORMAL");
                    deferred_log_sync = true;
                }
            } catch (const std::exception& e) {
                spdlog::debug("writer connection syncs at each commit: {}", e.what());
            }
            if (background_checkpoints) sqlite3_wal_hook(conn->db->getHandle(), &WriteQueue::after_commit, this);
        }
        SQLite::Database& db = *conn->db;
        StatementCacheScope scope(db, conn->statements);
        rollback(db);  // never start a group inside a transaction left behind
        const LargeWriteCache cache(db, !group.empty() && group.front()->alone);

        std::vector<WriteJob*> pending;  // succeeded, waiting for the commit
        bool open = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            WriteJob* job = group[i];
            const bool first = !open;
            if (!open) {
                if (auto began = begin(db); !began) {
                    // The lock is held elsewhere past the busy time-out (or the file
                    // fails): the rest of the group would only wait for it again.
                    for (std::size_t j = i; j < group.size(); ++j) fail(*group[j], began.error());
                    return std::nullopt;
                }
                open = true;
            }
            run_job(db, *job, first);
            if (!in_transaction(db)) {
                // The transaction ended under this job (a fatal error makes SQLite roll
                // it back, and the first job's failure rolls it back): the writes of the
                // jobs before it, if any, are gone too.
                const CoreError lost = job->result ? CoreError::storage("the write's transaction was rolled back")
                                                   : job->result.error();
                for (WriteJob* earlier : pending) fail(*earlier, lost);
                pending.clear();
                if (job->result) fail(*job, lost);
                open = false;
                continue;
            }
            if (job->result) pending.push_back(job);
            if (i + 1 == group.size() && open) take_arrivals(group);
        }
        if (!open) return std::nullopt;
        try {
            run_statement(db, "COMMIT");
        } catch (const std::exception& e) {
            const CoreError error = storage_error_from(e);
            rollback(db);
            for (WriteJob* job : pending) fail(*job, error);
            return std::nullopt;
        }
        return note_commit(db);
    }

    const Pool* const owner;
    const std::string path;
    const PoolOptions options;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<WriteJob*> queue;
    bool stopping = false;
    bool leading = false;           // a caller is running a group; under `mutex`
    std::condition_variable idle;   // signalled when the lead is given up
    std::unique_ptr<Connection> conn;  // used by the leading caller only
    std::condition_variable checkpoint_wake;
    bool checkpoint_wanted = false;  // under `mutex`
    bool background_checkpoints = false;  // set before the writer starts
    // Pages of the current log copied back by the latest checkpoint.
    std::atomic<int> checkpointed_pages{0};
    std::atomic<bool> checkpoint_running{false};  // the checkpointer is copying
    // Held by whoever checkpoints: the checkpointer, or the writer restarting the log.
    std::mutex checkpoint_mutex;
    // The log sizes before which a failed restart is not tried again, before the log's
    // bound and at it (leader only).
    int log_restart_retry_pages = 0;
    int log_bound_retry_pages = 0;
    std::thread checkpointer;
    bool deferred_log_sync = false;  // the writer's commits leave the log sync to make_durable

    // Log syncs, under `sync_mutex`: commits are numbered in order; `synced_seq` is the
    // last one known to be on disk.
    std::mutex sync_mutex;
    std::condition_variable synced;
    std::uint64_t committed_seq = 0;
    std::uint64_t synced_seq = 0;
    // A sync is running. Concurrent syncs of one log do not end sooner on Linux: the
    // file system runs them one after the other.
    std::atomic<bool> syncing{false};
    std::shared_ptr<const LogSync> log_sync;  // of the log of the latest commit
    std::optional<CoreError> log_failure;
};

CoreError storage_error_from(const std::exception& e) { return CoreError::storage(e.what()); }

bool nested_waits_stop_the_process() {
#ifdef VORANDEL_POOL_GUARD
    return true;
#else
    return false;
#endif
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), db_(conn_->db.get()), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), db_(o.db_), created_(o.created_) {
    o.db_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
    if (this != &o) {
        if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        db_ = o.db_;
        o.db_ = nullptr;
        created_ = o.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
}

StatementCache& PooledConnection::statements() { return conn_->statements; }

Pool::Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Pool::~Pool() {
    if (writer_) writer_->stop();
}

const std::vector<std::string>& configure_sqlite_process() {
    static const std::vector<std::string> not_made = [] {
        std::vector<std::string> texts;
        // SQLite's memory statistics take one process-wide mutex on every allocation,
        // which the writer and all request threads then queue on. Nothing here reads
        // them.
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
            texts.emplace_back("SQLite memory statistics left on: SQLite was already in use");
        }
        // Inside a transaction every statement journals the pages it changes, so that it
        // can be undone alone. That journal moves from memory to a temporary file once it
        // passes a threshold (64 KiB by default), and stays a file until the transaction
        // ends: from one larger statement on, each row of an import wrote its pages to
        // disk a second time. A statement's journal of up to 30 pages stays in memory.
        if (sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) != SQLITE_OK) {
            texts.emplace_back("SQLite statement journals spill at the default size: SQLite was already in use");
        }
        return texts;
    }();
    return not_made;
}

Result<std::shared_ptr<Pool>> Pool::open(std::string file_path, PoolOptions options) {
    (void)configure_sqlite_process();
    std::shared_ptr<Pool> pool(new Pool(std::move(file_path), options));
    auto first = open_connection(pool->path_, pool->options_);
    if (!first) return std::unexpected(first.error());
    cut_back_log_left_behind(*(*first)->db, pool->path_, pool->options_);
    {
        std::lock_guard lock(pool->mutex_);
        pool->open_count_ = 1;
        auto now = Clock::now();
        pool->idle_.push_back(Idle{std::move(*first), now, now});
    }
    return pool;
}

std::shared_ptr<WriteQueue> Pool::writer() {
    std::lock_guard lock(writer_mutex_);
    if (!writer_) {
        auto queue = std::make_shared<WriteQueue>(this, path_, options_);
        try {
            // Joined by stop() before the queue can go.
            queue->checkpointer = std::thread([raw = queue.get()] { raw->checkpoint_when_asked(); });
            queue->background_checkpoints = true;
        } catch (const std::exception& e) {
            spdlog::warn("no checkpoint thread ({}); the writer checkpoints after its commits", e.what());
        }
        writer_ = std::move(queue);
    }
    return writer_;
}

std::size_t Pool::queued_writes() {
    std::shared_ptr<WriteQueue> queue;
    {
        std::lock_guard lock(writer_mutex_);
        queue = writer_;
    }
    if (!queue) return 0;
    std::lock_guard lock(queue->mutex);
    return queue->queue.size();
}

bool Pool::writing_on_this_thread() {
    if (tl_writer == nullptr) return false;
    std::lock_guard lock(writer_mutex_);
    return tl_writer == writer_.get();
}

std::size_t Pool::waiting_readers() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

Result<PooledConnection> Pool::acquire() {
    if (tl_outside != nullptr) {
        report_held_while_outside("a thread asked for a connection while it waited on " + tl_outside->server());
    }
    if (holds_read_connection(this)) {
        report_nested_wait("a thread asked for a second read connection while it held one");
    } else if (writing_on_this_thread()) {
        report_nested_wait("a thread running writes asked for a read connection");
    }
    auto conn = acquire_unchecked();
    if (conn) tl_held.push_back(this);
    return conn;
}

Result<PooledConnection> Pool::acquire_unchecked() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    // Callers are served in the order they asked: under a crowd each waits for the work
    // that asked before it, never for a newcomer that happened to wake first.
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const auto leave_line = [&] {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
        available_.notify_all();
    };
    for (;;) {
        while (waiting_.front() == ticket && !idle_.empty()) {
            // Reuse an idle connection that is still fresh and healthy.
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            const auto now = Clock::now();
            const bool expired = now - idle.created >= options_.max_lifetime ||
                                 now - idle.last_used >= options_.idle_timeout;
            SQLite::Database& db = *idle.conn->db;
            // A connection left inside a transaction is not handed out as it is.
            if (!expired && in_transaction(db)) {
                try {
                    db.exec("ROLLBACK");
                } catch (const std::exception&) {
                }
            }
            if (expired || in_transaction(db)) {
                --open_count_;
                continue;  // closed by going out of scope
            }
            leave_line();
            return PooledConnection(shared_from_this(), std::move(idle.conn), idle.created);
        }
        if (waiting_.front() == ticket && open_count_ < options_.max_connections) {
            ++open_count_;
            leave_line();
            lock.unlock();
            auto conn = open_connection(path_, options_);
            if (!conn) {
                std::lock_guard relock(mutex_);
                --open_count_;
                available_.notify_all();
                return std::unexpected(conn.error());
            }
            return PooledConnection(shared_from_this(), std::move(*conn), Clock::now());
        }
        if (Clock::now() >= deadline) {
            leave_line();
            return std::unexpected(CoreError::storage("pool timed out while waiting for an open connection"));
        }
        available_.wait_until(lock, deadline);
    }
}

void Pool::give_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    if (auto it = std::find(tl_held.begin(), tl_held.end(), this); it != tl_held.end()) tl_held.erase(it);
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(conn), created, Clock::now()});
    available_.notify_all();
}

namespace {

// Runs `body` on a connection this thread already holds.
Result<void> run_on_held(PooledConnection& conn, const Body& body) {
    StatementCacheScope scope(conn.db(), conn.statements());
    try {
        return body(conn.db());
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }
}

}  // namespace

ReadSnapshot::ReadSnapshot(Pool& pool) : pool_(&pool), outer_(tl_snapshot) {
    // Inside a snapshot of the same pool this one reads in it: that one already shows the
    // books at one moment, and a connection of its own would be a second one held by
    // this thread.
    if (outer_ != nullptr && outer_->pool_ == &pool) return;
    tl_snapshot = this;
}

ReadSnapshot::~ReadSnapshot() {
    if (tl_snapshot != this) return;
    give_back();
    tl_snapshot = outer_;
}

Result<void> ReadSnapshot::borrow() {
    if (conn_) return {};
    auto conn = pool_->acquire();
    if (!conn) return std::unexpected(conn.error());
    conn_ = std::make_unique<PooledConnection>(std::move(*conn));
    return {};
}

void ReadSnapshot::end_transaction() {
    if (!in_transaction_) return;
    in_transaction_ = false;
    if (!conn_) return;
    SQLite::Database& db = conn_->db();
    if (!in_transaction(db)) return;
    try {
        StatementCacheScope scope(db, conn_->statements());
        run_statement(db, "COMMIT");
    } catch (const std::exception&) {
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception&) {
            // The pool rolls back (or closes) a connection left in a transaction.
        }
    }
}

void ReadSnapshot::give_back() {
    end_transaction();
    conn_.reset();
}

namespace {

// The snapshot of the request this thread serves; none while the thread runs a group of
// writes: a body there may be another caller's, and a read it made in the request's
// snapshot would begin that snapshot before the group's commit, so the request's reads
// after its write would not see it.
ReadSnapshot* request_snapshot() { return tl_writer != nullptr ? nullptr : tl_snapshot; }

// The connections of the connection bodies this thread is running outside a snapshot,
// innermost last.
struct BodyConnection {
    Pool* pool;
    PooledConnection* conn;
};
thread_local std::vector<BodyConnection> tl_bodies;

// The connection of the innermost body of `pool` this thread runs, if any; none while
// the thread runs a group of writes, whose bodies may be other callers'.
PooledConnection* body_connection(const Pool& pool) {
    if (tl_writer != nullptr) return nullptr;
    for (auto it = tl_bodies.rbegin(); it != tl_bodies.rend(); ++it) {
        if (it->pool == &pool) return it->conn;
    }
    return nullptr;
}

}  // namespace

Result<void> run_read(Pool& pool, const Body& body) {
    // Inside a write: in that write's transaction, where a check reads what it guards.
    if (pool.writing_on_this_thread()) return submit_write(pool, body, false);
    ReadSnapshot* snap = request_snapshot();
    if (snap == nullptr || snap->pool_ != &pool) return run_on_connection(pool, body);
    if (auto borrowed = snap->borrow(); !borrowed) return borrowed;
    SQLite::Database& db = snap->conn_->db();
    if (snap->depth_ == 0 && !snap->in_transaction_) {
        try {
            StatementCacheScope scope(db, snap->conn_->statements());
            run_statement(db, "BEGIN");
        } catch (const std::exception& e) {
            return std::unexpected(storage_error_from(e));
        }
        snap->in_transaction_ = true;
    }
    ++snap->depth_;
    auto outcome = run_on_held(*snap->conn_, body);
    --snap->depth_;
    // A body that wrote after all must not hold the write lock until the request ends.
    if (snap->depth_ == 0 && sqlite3_txn_state(db.getHandle(), nullptr) == SQLITE_TXN_WRITE) snap->end_transaction();
    return outcome;
}

Result<void> run_on_connection(Pool& pool, const Body& body) {
    if (pool.writing_on_this_thread()) return submit_write(pool, body, false);
    if (ReadSnapshot* snap = request_snapshot(); snap != nullptr && snap->pool_ == &pool) {
        // The connection this request holds (borrowed now when it has none yet), in
        // autocommit: the body may write.
        if (auto borrowed = snap->borrow(); !borrowed) return borrowed;
        if (snap->depth_ == 0) snap->end_transaction();
        ++snap->depth_;
        auto outcome = run_on_held(*snap->conn_, body);
        --snap->depth_;
        return outcome;
    }
    if (PooledConnection* held = body_connection(pool)) return run_on_held(*held, body);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // Reads and connection bodies nested in this one run on the same connection.
    struct Registered {
        explicit Registered(BodyConnection b) { tl_bodies.push_back(b); }
        ~Registered() { tl_bodies.pop_back(); }
        Registered(const Registered&) = delete;
        Registered& operator=(const Registered&) = delete;
    } registered({&pool, &*conn});
    return run_on_held(*conn, body);
}

Result<void> run_in_transaction(Pool& pool, const Body& body) { return submit_write(pool, body, false); }

Result<void> run_large_in_transaction(Pool& pool, const Body& body) { return submit_write(pool, body, true); }

Result<void> submit_write(Pool& pool, const Body& body, bool alone) {
    // Held for the whole write: the pool may lose its last owner inside it.
    std::shared_ptr<WriteQueue> queue;
    try {
        queue = pool.writer();
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }

    if (ReadSnapshot* snap = tl_snapshot;
        snap != nullptr && snap->pool_ == &pool && snap->depth_ == 0 && tl_writer != queue.get()) {
        // Reads after the write must see it, and no read connection waits for a commit.
        snap->give_back();
    }

    if (tl_writer != queue.get() && holds_read_connection(&pool)) {
        report_nested_wait("a thread waited for the writer while it held a read connection");
    }

    if (tl_writer == queue.get()) {
        // Called from inside a write on this pool: a nested savepoint on the writer's
        // own connection and transaction, committed with the write around it.
        SQLite::Database& db = *queue->conn->db;
        std::exception_ptr foreign;
        auto outcome = run_in_savepoint(db, "SAVEPOINT vorandel_nested", "RELEASE vorandel_nested",
                                        "ROLLBACK TO vorandel_nested", body, foreign, false);
        if (foreign) std::rethrow_exception(foreign);
        return outcome;
    }

    JoinNextWrite* join = tl_join_next_write;
    if (join != nullptr && (join->pool_ != &pool || join->state_ != JoinNextWrite::State::Pending)) join = nullptr;

    WriteJob job;
    job.body = &body;
    job.joined = join != nullptr ? &join->work_ : nullptr;
    job.alone = alone;
    job.origin = tl_write_origin;
    queue->submit(job);

    if (join != nullptr) {
        if (job.joined_outcome == WriteJob::Joined::Failed) {
            join->state_ = JoinNextWrite::State::Failed;
        } else if (job.joined_outcome == WriteJob::Joined::Ran && job.result) {
            join->state_ = JoinNextWrite::State::Committed;
        }
    }
    if (job.foreign) std::rethrow_exception(job.foreign);
    return std::move(job.result);
}

ReleaseForOutside::ReleaseForOutside(std::string_view server) : server_(server), outer_(tl_outside) {
    if (tl_writer != nullptr) {
        ok_ = false;
        report_held_while_outside("a thread running writes waited on " + server_);
    }
    // Every request snapshot of this thread gives its connection back, unless a body runs
    // on it right now (the body's statements still use it).
    for (ReadSnapshot* snap = tl_snapshot; snap != nullptr && ok_; snap = snap->outer_) {
        if (snap->depth_ > 0) {
            ok_ = false;
            report_held_while_outside("a thread waited on " + server_ + " inside a database body");
        } else {
            snap->give_back();
        }
    }
    if (ok_ && (!tl_held.empty() || !tl_bodies.empty())) {
        ok_ = false;
        report_held_while_outside("a thread waited on " + server_ + " while it held a database connection");
    }
    tl_outside = this;
}

ReleaseForOutside::~ReleaseForOutside() { tl_outside = outer_; }

WriteOriginScope::WriteOriginScope(const WriteOrigin& origin) : outer_(tl_write_origin) { tl_write_origin = &origin; }

WriteOriginScope::~WriteOriginScope() { tl_write_origin = outer_; }

const WriteOrigin* current_write_origin() { return tl_write_origin; }

JoinNextWrite::JoinNextWrite(Pool& pool, Work work)
    : pool_(&pool), work_(std::move(work)), outer_(tl_join_next_write) {
    tl_join_next_write = this;
}

JoinNextWrite::~JoinNextWrite() { tl_join_next_write = outer_; }

}  // namespace vorandel::storage
