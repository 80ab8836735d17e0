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

std::string session_facts_key(std::string_view session_digest, std::string_view company) {
    // The digest is hexadecimal: the first newline ends it.
    std::string key(session_digest);
    key += '\n';
    key += company;
    return key;
}

std::optional<AuthFactsStamp> read_auth_facts_stamp(SQLite::Database& db) {
    try {
        storage::CachedStatement q(db,
                                   "SELECT value, (SELECT schema_version FROM pragma_schema_version) "
                                   "FROM auth_facts_stamp WHERE id = 1");
        if (!q->executeStep() || q->getColumn(0).getType() != SQLite::INTEGER) return std::nullopt;
        return AuthFactsStamp{q->getColumn(0).getInt64(), q->getColumn(1).getInt64()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vorandel::api
