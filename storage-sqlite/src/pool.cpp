#include "vorandel/storage/pool.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <spdlog/spdlog.h>

namespace vorandel::storage {

using Clock = std::chrono::steady_clock;

CoreError storage_error_from(const std::exception& e) { return CoreError::storage(e.what()); }

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<SQLite::Database> db,
                                   Clock::time_point created)
    : pool_(std::move(pool)), db_(std::move(db)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
    if (this != &o) {
        if (pool_ && db_) pool_->give_back(std::move(db_), created_);
        pool_ = std::move(o.pool_);
        db_ = std::move(o.db_);
        created_ = o.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    if (pool_ && db_) pool_->give_back(std::move(db_), created_);
}

Pool::Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::open(std::string file_path, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(std::move(file_path), options));
    auto first = pool->connect();
    if (!first) return std::unexpected(first.error());
    {
        std::lock_guard lock(pool->mutex_);
        pool->open_count_ = 1;
        auto now = Clock::now();
        pool->idle_.push_back(Idle{std::move(*first), now, now});
    }
    return pool;
}

Result<std::unique_ptr<SQLite::Database>> Pool::connect() const {
    try {
        auto db = std::make_unique<SQLite::Database>(
            path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
            static_cast<int>(options_.busy_timeout.count()));
        db->exec("PRAGMA foreign_keys = ON");
        db->exec("PRAGMA journal_mode = WAL");
        return db;
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }
}

Result<PooledConnection> Pool::acquire() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Reuse an idle connection that is still fresh and healthy.
        while (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            const auto now = Clock::now();
            const bool expired = now - idle.created >= options_.max_lifetime ||
                                 now - idle.last_used >= options_.idle_timeout;
            // A connection left inside a transaction is not handed out as it is.
            if (!expired && sqlite3_get_autocommit(idle.db->getHandle()) == 0) {
                try {
                    idle.db->exec("ROLLBACK");
                } catch (const std::exception&) {
                }
            }
            if (expired || sqlite3_get_autocommit(idle.db->getHandle()) == 0) {
                --open_count_;
                continue;  // closed by going out of scope
            }
            return PooledConnection(shared_from_this(), std::move(idle.db), idle.created);
        }
        if (open_count_ < options_.max_connections) {
            ++open_count_;
            lock.unlock();
            auto db = connect();
            if (!db) {
                std::lock_guard relock(mutex_);
                --open_count_;
                available_.notify_one();
                return std::unexpected(db.error());
            }
            return PooledConnection(shared_from_this(), std::move(*db), Clock::now());
        }
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_count_ >= options_.max_connections) {
            return std::unexpected(CoreError::storage("pool timed out while waiting for an open connection"));
        }
    }
}

void Pool::give_back(std::unique_ptr<SQLite::Database> db, Clock::time_point created) {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(db), created, Clock::now()});
    available_.notify_one();
}

Result<void> run_on_connection(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        return body(conn->db());
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }
}

Result<void> run_in_transaction(Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    SQLite::Database& db = conn->db();
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
        return std::unexpected(storage_error_from(e));
    }
    Result<void> outcome;
    try {
        outcome = body(db);
    } catch (const std::exception& e) {
        outcome = std::unexpected(storage_error_from(e));
    }
    try {
        if (outcome) {
            db.exec("COMMIT");
        } else {
            db.exec("ROLLBACK");
        }
    } catch (const std::exception& e) {
        if (outcome) outcome = std::unexpected(storage_error_from(e));
        if (sqlite3_get_autocommit(db.getHandle()) == 0) {
            try {
                db.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }
    return outcome;
}

}  // namespace vorandel::storage
