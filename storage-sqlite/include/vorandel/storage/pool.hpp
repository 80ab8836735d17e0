#pragma once
// The one SQLite connection pool of the process.
//
// At most five connections, each with foreign keys on, WAL journal mode and a
// 10-second busy time-out. A connection is borrowed per query or transaction and
// given back when its handle goes out of scope.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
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
};

class Pool;

// A borrowed connection; returns to its pool on destruction.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    SQLite::Database& db() { return *db_; }
    SQLite::Database* operator->() { return db_.get(); }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<SQLite::Database> db,
                     std::chrono::steady_clock::time_point created);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<SQLite::Database> db_;
    std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens (creating when missing) the database file and its first connection.
    static Result<std::shared_ptr<Pool>> open(std::string file_path, PoolOptions options = {});

    ~Pool();

    // Borrows a connection, waiting up to the acquire time-out for one to come free.
    Result<PooledConnection> acquire();

    [[nodiscard]] const std::string& file_path() const { return path_; }

private:
    friend class PooledConnection;
    struct Idle {
        std::unique_ptr<SQLite::Database> db;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point last_used;
    };

    Pool(std::string path, PoolOptions options);
    Result<std::unique_ptr<SQLite::Database>> connect() const;
    void give_back(std::unique_ptr<SQLite::Database> db, std::chrono::steady_clock::time_point created);

    std::string path_;
    PoolOptions options_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Idle> idle_;
    std::size_t open_count_ = 0;
};

using PoolHandle = std::shared_ptr<Pool>;

// Turns any exception thrown by the SQL driver into a Storage error carrying the
// driver's message unchanged.
CoreError storage_error_from(const std::exception& e);

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT on one borrowed connection. The
// transaction is rolled back when the body returns an error or throws; a thrown
// driver exception becomes a Storage error.
template <class T>
Result<T> with_transaction(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body);

// Runs `body` on one borrowed connection outside an explicit transaction; a thrown
// driver exception becomes a Storage error.
template <class T>
Result<T> with_connection(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body);

// Type-erased cores of the two templates above.
Result<void> run_in_transaction(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body);
Result<void> run_on_connection(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body);

template <class T>
Result<T> with_transaction(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    if constexpr (std::is_void_v<T>) {
        return run_in_transaction(pool, body);
    } else {
        std::optional<T> out;
        auto r = run_in_transaction(pool, [&](SQLite::Database& db) -> Result<void> {
            auto v = body(db);
            if (!v) return std::unexpected(std::move(v.error()));
            out.emplace(std::move(*v));
            return {};
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*out);
    }
}

template <class T>
Result<T> with_connection(Pool& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    if constexpr (std::is_void_v<T>) {
        return run_on_connection(pool, body);
    } else {
        std::optional<T> out;
        auto r = run_on_connection(pool, [&](SQLite::Database& db) -> Result<void> {
            auto v = body(db);
            if (!v) return std::unexpected(std::move(v.error()));
            out.emplace(std::move(*v));
            return {};
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*out);
    }
}

}  // namespace vorandel::storage
