#pragma once
// What authenticating a session reads, kept between requests: the session's user, end
// and flags, the user's read-only standing and the user's access to one company.
//
// Every entry carries the stamp of the authentication tables it was read under: a value
// that triggers set to a new random number at every change to sessions, users, groups
// and the links of users to groups and companies, in the changing transaction, and the
// schema's version. A request reads the stamp in its own read transaction and takes an
// entry only while it still has that stamp, so a logout, a deactivated user or a
// removed link counts from the first read transaction that sees the change, exactly as
// without the cache. Entries are only kept and taken under a schema version in which
// every one of those triggers was found in place: a table rebuilt without them would
// change without renewing the stamp.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorandel/api/permissions.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api {

struct AuthFactsStamp {
    std::int64_t value = 0;
    std::int64_t schema_version = 0;
    bool operator==(const AuthFactsStamp&) const = default;
};

class SessionFactsCache {
public:
    struct Facts {
        std::string user_id;
        std::optional<std::string> expires_at;
        bool verified = false;
        bool active = false;
        std::optional<bool> read_only;        // read at the first write that needed it
        std::optional<CompanyAccess> access;  // to the company of the entry's key
    };

    // The facts kept for `key` under `stamp`, if any.
    std::optional<Facts> find(const std::string& key, AuthFactsStamp stamp) const;
    // Keeps `facts`, read under `stamp`, for `key`. A full cache starts afresh.
    void keep(const std::string& key, AuthFactsStamp stamp, const Facts& facts);

    // Whether every stamp trigger was found in place under this schema version.
    bool trusts(std::int64_t schema_version) const;
    void trust(std::int64_t schema_version);

    static constexpr std::size_t kMaxEntries = 4096;

private:
    struct Entry {
        AuthFactsStamp stamp;
        Facts facts;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::optional<std::int64_t> trusted_schema_version_;
};

// The key of a session's facts for a company: the session's digest (never its id) and
// the company.
std::string session_facts_key(std::string_view session_digest, std::string_view company);

// The authentication tables' stamp as `db` sees it now.
std::optional<AuthFactsStamp> read_auth_facts_stamp(SQLite::Database& db);

// Whether every table the stamp covers has its three stamp triggers.
bool auth_facts_stamp_triggers_complete(SQLite::Database& db);

}  // namespace vorandel::api
