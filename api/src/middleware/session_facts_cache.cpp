#include "vorandel/api/session_facts_cache.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {

std::optional<SessionFactsCache::Facts> SessionFactsCache::find(const std::string& key, AuthFactsStamp stamp) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
    return it->second.facts;
}

void SessionFactsCache::keep(const std::string& key, AuthFactsStamp stamp, const Facts& facts) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_[key] = Entry{stamp, facts};
}

bool SessionFactsCache::trusts(std::int64_t schema_version) const {
    std::lock_guard lock(mutex_);
    return trusted_schema_version_ == schema_version;
}

void SessionFactsCache::trust(std::int64_t schema_version) {
    std::lock_guard lock(mutex_);
    trusted_schema_version_ = schema_version;
}

std::string session_facts_key(std::string_view session_digest, std::string_view company) {
    // The digest is hexadecimal: the first newline ends it.
    std::string key(session_digest);
    key += '\n';
    key += company;
    return key;
}

std::optional<AuthFactsStamp> read_auth_facts_stamp(SQLite::Database& db) {
    try {
        storage::CachedStatement value(db, "SELECT value FROM auth_facts_stamp WHERE id = 1");
        if (!value->executeStep() || value->getColumn(0).getType() != SQLite::INTEGER) return std::nullopt;
        storage::CachedStatement schema(db, "PRAGMA schema_version");
        if (!schema->executeStep()) return std::nullopt;
        return AuthFactsStamp{value->getColumn(0).getInt64(), schema->getColumn(0).getInt64()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool auth_facts_stamp_triggers_complete(SQLite::Database& db) {
    static constexpr std::string_view kTables[] = {"sessions", "users", "user_groups", "groups", "user_companies"};
    static constexpr std::string_view kEvents[] = {"insert", "update", "delete"};
    try {
        storage::CachedStatement q(db,
                                   "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND name = ?1 "
                                   "AND tbl_name = ?2");
        for (const std::string_view table : kTables) {
            for (const std::string_view event : kEvents) {
                q->reset();
                q->bind(1, "trg_" + std::string(table) + "_auth_stamp_" + std::string(event));
                q->bind(2, std::string(table));
                if (!q->executeStep() || q->getColumn(0).getInt64() != 1) return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vorandel::api
