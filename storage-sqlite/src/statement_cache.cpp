#include "vorandel/storage/statement_cache.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

namespace vorandel::storage {

namespace {

// The innermost scope of this thread; each scope links to the one it is nested in.
thread_local StatementCacheScope* tl_innermost_scope = nullptr;

}  // namespace

StatementCache::StatementCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

StatementCache::~StatementCache() = default;

void StatementCache::clear() {
    std::erase_if(entries_, [](const auto& item) { return !item.second.in_use; });
}

StatementCache::Entry* StatementCache::take(SQLite::Database& db, std::string_view sql) {
    if (auto it = entries_.find(sql); it != entries_.end()) {
        if (it->second.in_use) return nullptr;
        it->second.in_use = true;
        return &it->second;
    }
    if (entries_.size() >= capacity_) {
        // Full: one statement not in use makes room. SQL text in this system is
        // constant, so the cache only fills up when texts are built per request.
        auto victim = std::find_if(entries_.begin(), entries_.end(), [](const auto& item) { return !item.second.in_use; });
        if (victim == entries_.end()) return nullptr;
        entries_.erase(victim);
    }
    // Compiled before the entry is added, so a text that does not compile leaves nothing.
    auto statement = std::make_unique<SQLite::Statement>(db, std::string(sql));
    auto [it, inserted] = entries_.emplace(std::string(sql), Entry{std::move(statement), true});
    (void)inserted;
    return &it->second;
}

StatementCacheScope::StatementCacheScope(SQLite::Database& db, StatementCache& cache)
    : db_(&db), cache_(&cache), outer_(tl_innermost_scope) {
    tl_innermost_scope = this;
}

StatementCacheScope::~StatementCacheScope() { tl_innermost_scope = outer_; }

CachedStatement::CachedStatement(SQLite::Database& db, std::string_view sql) {
    for (StatementCacheScope* scope = tl_innermost_scope; scope != nullptr; scope = scope->outer_) {
        if (scope->db_ != &db) continue;
        entry_ = scope->cache_->take(db, sql);
        break;
    }
    if (entry_ != nullptr) {
        statement_ = entry_->statement.get();
    } else {
        owned_ = std::make_unique<SQLite::Statement>(db, std::string(sql));
        statement_ = owned_.get();
    }
}

CachedStatement::~CachedStatement() {
    if (entry_ == nullptr) return;
    // A statement left mid-result would keep its read snapshot open; reset ends it. The
    // error code reset returns repeats the last step's outcome, already reported.
    statement_->tryReset();
    try {
        statement_->clearBindings();
    } catch (...) {
    }
    entry_->in_use = false;
}

bool company_row_exists(SQLite::Database& db, std::string_view sql, const std::string& company_id,
                        const std::string& id) {
    CachedStatement q(db, sql);
    q->bind(1, company_id);
    q->bind(2, id);
    return q->executeStep();
}

}  // namespace vorandel::storage
