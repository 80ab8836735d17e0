#pragma once
// The one SQLite connection pool of the process.
//
// Reads borrow one of at most five connections (foreign keys on, WAL journal mode,
// synchronous FULL, a 10-second busy time-out); a connection goes back to the pool
// when its handle goes out of scope.
//
// Writes made through with_transaction/run_in_transaction all go through one writer:
// a connection of its own (opened like the others, and not counted in the five) and a
// queue served in arrival order, one group at a time. A group is every job waiting (up
// to kMaxWriteGroup) in one BEGIN IMMEDIATE transaction, each job in a savepoint of its
// own (a failing job is rolled back alone), committed once. The groups are run by the
// writing callers themselves: the caller that finds the writer idle runs the group,
// then hands the role to the oldest waiting caller, so a lone write wakes no other
// thread. The log is synced after the role has passed, so the next group runs during
// the sync, and one sync serves every group committed before it began. Each caller is
// answered once its group's commit is on disk, so an acknowledged write survives a
// crash and a power cut; other requests may read a group's rows during its sync.
// Writers wait in the queue instead of in SQLite's busy handler, and the writer's
// prepared statements stay compiled between writes.
// The write-ahead log is copied back into the database by a thread of its own, started
// with the first write, each time enough pages were added to it, so no commit waits for
// a checkpoint. The log starts over once copied back whole while no reader uses it; the
// writer restarts it itself past a size, waiting a few milliseconds for the readers of the
// moment, and at twice that size (its bound) as long as they last. Its file is cut back
// to the restart size when it starts over, and at the start when a run left it larger.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    std::chrono::milliseconds busy_timeout{10'000};
    // The write-ahead log is checkpointed each time this many pages were added to it since
    // the last one, and restarted by the writer from `log_restart_pages` on, whatever the
    // readers do at twice that (pages of 4 KiB: 16 MiB, 128 MiB, bound 256 MiB).
    int checkpoint_pages = 4'000;
    int log_restart_pages = 32'000;
};

class Pool;
class StatementCache;
struct Connection;  // a SQLite connection with its statement cache
struct WriteQueue;  // the writer connection and its queue

// The most write jobs committed together.
inline constexpr std::size_t kMaxWriteGroup = 64;

// A borrowed connection; returns to its pool on destruction.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    SQLite::Database& db() { return *db_; }
    SQLite::Database* operator->() { return db_; }
    // The connection's compiled statements (see statement_cache.hpp).
    StatementCache& statements();

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    SQLite::Database* db_ = nullptr;
    std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens (creating when missing) the database file and its first connection.
    static Result<std::shared_ptr<Pool>> open(std::string file_path, PoolOptions options = {});

    ~Pool();

    // Borrows a read connection, waiting up to the acquire time-out for one to come free.
    // A thread asks for one only while it holds no other connection of this pool (not a
    // read connection, nor the writer's while it runs writes): the test builds stop the
    // process at such an ask, elsewhere it is logged.
    Result<PooledConnection> acquire();

    [[nodiscard]] const std::string& file_path() const { return path_; }

    // Writes waiting for the writer (not counting the group it is running).
    [[nodiscard]] std::size_t queued_writes();
    // Whether this thread is running a group of this pool's writes right now.
    [[nodiscard]] bool writing_on_this_thread();

    // Callers waiting for a read connection.
    [[nodiscard]] std::size_t waiting_readers();

private:
    friend class PooledConnection;
    friend Result<void> submit_write(Pool&, const std::function<Result<void>(SQLite::Database&)>&, bool);
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point last_used;
    };

    Pool(std::string path, PoolOptions options);
    Result<PooledConnection> acquire_unchecked();
    void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
    // The writer, made on the first write.
    std::shared_ptr<WriteQueue> writer();

    std::string path_;
    PoolOptions options_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Idle> idle_;
    std::size_t open_count_ = 0;
    // The callers waiting for a connection, by ticket, in the order they asked.
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
    std::mutex writer_mutex_;
    std::shared_ptr<WriteQueue> writer_;  // started on the first write
};

using PoolHandle = std::shared_ptr<Pool>;

// Whether this build stops the process when a thread asks for a connection of a pool
// while it holds another of the same pool (the sanitized test build does).
bool nested_waits_stop_the_process();

// Turns any exception thrown by the SQL driver into a Storage error carrying the
// driver's message unchanged.
CoreError storage_error_from(const std::exception& e);

// Runs `body` as one all-or-nothing write on the writer connection and returns once it
// is committed (or rolled back). The body's writes are undone when it returns an error
// or throws; a thrown exception derived from std::exception becomes a Storage error
// with its text, any other is rethrown to the caller. The body may share its commit
// with other callers' bodies, each kept apart by a savepoint, so it must not issue
// BEGIN, COMMIT or ROLLBACK itself. Called from inside a body (on the writer), it runs
// directly as a nested savepoint on the same connection.
template <class T>
Result<T> with_transaction(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body);

// As with_transaction, for a write of thousands of rows (a file's import): it always
// starts a transaction of its own, the first of its group, and never runs in a savepoint
// behind other writes. In a savepoint SQLite journals every page a statement changes
// once more, for the savepoint and for the statement, which for such a write costs more
// than the write itself. Writes queued behind it still share its commit.
template <class T>
Result<T> with_large_transaction(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body);

// Runs `body` on one borrowed connection outside an explicit transaction; a thrown
// driver exception becomes a Storage error. Inside a write body it runs in that write,
// as a nested with_transaction does.
template <class T>
Result<T> with_connection(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body);

// Runs a body that only reads. Inside a ReadSnapshot of `pool` on this thread it runs
// in the snapshot's one read transaction, inside a write body in that write (so a check
// reads what the write guards); elsewhere it is with_connection.
template <class T>
Result<T> with_read(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body);

// Type-erased cores of the templates above.
Result<void> run_in_transaction(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body);
Result<void> run_large_in_transaction(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body);
Result<void> submit_write(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body, bool alone);
Result<void> run_on_connection(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body);
Result<void> run_read(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body);

// The reads of one unit of work (an HTTP request) on one connection, for as long as the
// object lives on this thread. with_read bodies share one read transaction, so they see
// one state of the books and start it once (each transaction of its own costs file-lock
// calls and re-reads of pages another connection's commit made stale). Every other use
// of `pool` on this thread is as before, except that:
// - with_connection bodies run on the same connection, after the read transaction has
//   ended, in autocommit (so a body that writes never meets a stale snapshot);
// - a write (with_transaction) first ends the read transaction and gives the connection
//   back, so reads after it see it, and no connection is held while waiting for a commit.
// The connection is borrowed at the first read, never more than one at a time. A
// snapshot made while this thread has one of the same pool (an export inside a request)
// reads in the outer one.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Pool& pool);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    friend Result<void> run_read(Pool&, const std::function<Result<void>(SQLite::Database&)>&);
    friend Result<void> run_on_connection(Pool&, const std::function<Result<void>(SQLite::Database&)>&);
    friend Result<void> submit_write(Pool&, const std::function<Result<void>(SQLite::Database&)>&, bool);
    friend class ReleaseForOutside;
    // Borrows the snapshot's connection unless it has it already.
    Result<void> borrow();
    void end_transaction();
    void give_back();

    Pool* pool_;
    std::unique_ptr<PooledConnection> conn_;
    bool in_transaction_ = false;
    int depth_ = 0;  // bodies running on the connection right now
    ReadSnapshot* outer_;
};

// What a thread holds of the pools goes back before it waits on a server outside the
// process (a mail server, a mailbox, a register, a rate service, a sign-in provider, an
// integration's service), for as long as this object lives: the connection of this
// thread's request snapshot (ReadSnapshot) returns to its pool and the snapshot's read
// transaction ends, so a slow or hanging server holds up no other request. The first read
// after the exchange borrows a fresh connection and sees the books as they are then.
//
// Usage: read what the exchange needs, let every body end, then
//     {
//         storage::ReleaseForOutside outside("the mail server smtp.example.nl:587");
//         ... the exchange with the server ...
//     }
//     ... write what came back (with_transaction; a read borrows afresh) ...
//
// It cannot give back what the thread holds otherwise: a connection it runs a body on
// (with_connection, with_read, or the snapshot's connection while a body runs on it), or
// the writer while it runs writes (with_transaction). Made there, and when the thread asks
// for a connection of any pool while the object lives, the call is a fault of the caller,
// to be restructured: the test builds stop the process, elsewhere an error naming `server`
// is logged and the exchange goes on as asked (ok() is false).
class ReleaseForOutside {
public:
    explicit ReleaseForOutside(std::string_view server);
    ~ReleaseForOutside();
    ReleaseForOutside(const ReleaseForOutside&) = delete;
    ReleaseForOutside& operator=(const ReleaseForOutside&) = delete;

    // Whether the thread held nothing of a pool when the object was made.
    [[nodiscard]] bool ok() const { return ok_; }
    // The server waited on, as given.
    [[nodiscard]] const std::string& server() const { return server_; }

private:
    bool ok_ = true;
    std::string server_;
    ReleaseForOutside* outer_;
};

// Work that joins the next write this thread makes on `pool`: it runs in that write's
// transaction right after the write's body succeeded, in a savepoint of its own, so
// the two are committed (or lost) together, while a failure of the work itself undoes
// only the work. Registered for the life of the object (an HTTP request, say); only
// the innermost registration of a thread is active. A write whose body fails leaves
// the work for the next write. The work runs on the writer thread: a with_transaction
// inside it nests in the same write.
class JoinNextWrite {
public:
    using Work = std::function<Result<void>(SQLite::Database&)>;
    enum class State { Pending, Committed, Failed };

    JoinNextWrite(Pool& pool, Work work);
    ~JoinNextWrite();
    JoinNextWrite(const JoinNextWrite&) = delete;
    JoinNextWrite& operator=(const JoinNextWrite&) = delete;

    // Pending until a write carried the work: Committed once that write committed,
    // Failed when the work itself returned an error or threw (it is not run again).
    [[nodiscard]] State state() const { return state_; }

private:
    friend Result<void> submit_write(Pool&, const std::function<Result<void>(SQLite::Database&)>&, bool);
    Pool* pool_;
    Work work_;
    State state_ = State::Pending;
    JoinNextWrite* outer_;
};

// What a write is made for, as the thread that asks for it knows it: the request it
// serves and the user it acts as. Registered for the life of the object (an HTTP request,
// say), it travels with every write this thread asks for to whichever thread runs the
// write's body, so that what a write records of its own accord can name its cause.
struct WriteOrigin {
    std::string cause;                   // "DELETE /api/v1/transactions/delete?..."
    std::optional<std::string> user_id;  // the user the request acts as, when known
};

class WriteOriginScope {
public:
    explicit WriteOriginScope(const WriteOrigin& origin);
    ~WriteOriginScope();
    WriteOriginScope(const WriteOriginScope&) = delete;
    WriteOriginScope& operator=(const WriteOriginScope&) = delete;

private:
    const WriteOrigin* outer_;
};

// The origin of the write this thread runs the body of, else the innermost one this
// thread registered; null when neither.
const WriteOrigin* current_write_origin();

namespace detail {

using UntypedCore = Result<void> (*)(Pool&, const std::function<Result<void>(SQLite::Database&)>&);

// Runs a body with a value through one of the untyped cores, carrying the value out.
template <class T>
Result<T> run_typed(UntypedCore core, Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    if constexpr (std::is_void_v<T>) {
        return core(pool, body);
    } else {
        std::optional<T> out;
        auto r = core(pool, [&](SQLite::Database& db) -> Result<void> {
            auto v = body(db);
            if (!v) return std::unexpected(std::move(v.error()));
            out.emplace(std::move(*v));
            return {};
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*out);
    }
}

}  // namespace detail

template <class T>
Result<T> with_transaction(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    return detail::run_typed<T>(&run_in_transaction, pool, body);
}

template <class T>
Result<T> with_large_transaction(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    return detail::run_typed<T>(&run_large_in_transaction, pool, body);
}

template <class T>
Result<T> with_connection(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    return detail::run_typed<T>(&run_on_connection, pool, body);
}

template <class T>
Result<T> with_read(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    return detail::run_typed<T>(&run_read, pool, body);
}

}  // namespace vorandel::storage
