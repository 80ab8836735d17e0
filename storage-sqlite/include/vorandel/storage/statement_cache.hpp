#pragma once
// Prepared statements kept per connection.
//
// Compiling SQL is the largest user-space cost of a small write, so a connection of
// the pool keeps every statement it compiled, by SQL text, for as long as it lives.
// Code running on such a connection takes its statements through CachedStatement:
//
//     CachedStatement q(db, "SELECT user_id FROM sessions WHERE id = ?1");
//     q->bind(1, id);
//     if (q->executeStep()) ...
//
// On a connection that is not the pool's (a test's own handle, a backup source), or
// when the same text is already in use further up the stack, a fresh statement is
// compiled and thrown away afterwards, so callers never need to know which they got.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vorandel::storage {

// The compiled statements of one connection, keyed by SQL text. Owned next to its
// connection and destroyed before it; used by one thread at a time (the one that has
// the connection).
class StatementCache {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit StatementCache(std::size_t capacity = kDefaultCapacity);
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Number of statements held.
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    // Finalizes every statement not in use.
    void clear();

private:
    friend class CachedStatement;
    struct Entry {
        std::unique_ptr<SQLite::Statement> statement;
        bool in_use = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // The entry for `sql`, compiled on `db` when new; null when the text is in use or
    // the cache is full of statements in use.
    Entry* take(SQLite::Database& db, std::string_view sql);

    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
    std::size_t capacity_;
};

// While alive, CachedStatement on `db` in this thread draws from `cache`. Scopes nest
// (a transaction body that also reads through a second connection sees both).
class StatementCacheScope {
public:
    StatementCacheScope(SQLite::Database& db, StatementCache& cache);
    ~StatementCacheScope();
    StatementCacheScope(const StatementCacheScope&) = delete;
    StatementCacheScope& operator=(const StatementCacheScope&) = delete;

private:
    friend class CachedStatement;
    SQLite::Database* db_;
    StatementCache* cache_;
    StatementCacheScope* outer_;
};

// One use of a statement: the connection's compiled one when there is one, otherwise
// compiled now. Throws like SQLite::Statement's constructor when the SQL does not
// compile. On destruction the statement is reset (ending any read it holds) and its
// bindings are cleared, ready for the next use.
class CachedStatement {
public:
    CachedStatement(SQLite::Database& db, std::string_view sql);
    ~CachedStatement();
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    SQLite::Statement& operator*() const { return *statement_; }
    SQLite::Statement* operator->() const { return statement_; }
    [[nodiscard]] SQLite::Statement& get() const { return *statement_; }
    // True when the statement came from the connection's cache.
    [[nodiscard]] bool cached() const { return entry_ != nullptr; }

private:
    SQLite::Statement* statement_ = nullptr;
    StatementCache::Entry* entry_ = nullptr;  // the cache entry this use holds, if any
    std::unique_ptr<SQLite::Statement> owned_;
};

// Whether `sql`, a query with a company id as ?1 and a row id as ?2, returns a row.
bool company_row_exists(SQLite::Database& db, std::string_view sql, const std::string& company_id,
                        const std::string& id);

}  // namespace vorandel::storage
