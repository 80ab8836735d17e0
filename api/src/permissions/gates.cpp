/*
 * Works out which user a request acts as and whether that user may do what it asks. Headers yield
 * a user id, either the one set for a verified API key or the owner of a live session row. That id
 * is then checked against the group, permission and company link tables. The require_* guards
 * chain these steps and turn a refusal into an error for the handler, while the smaller predicates
 * fold a failed read into "no". Nothing is cached between calls, so each guard sees the grants as
 * the database holds them at that moment.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Runs one read on a pooled connection; a missing pool is a failure like any other.
template <class T>
Result<T> read(const storage::PoolHandle& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    return storage::with_read<T>(*pool, body);
}

// Member of the company's `Admin` group or of the one of company "default". Throws
// like the driver when the query fails.
bool company_admin_on(SQLite::Database& db, std::string_view user_id, std::string_view company_id) {
    // The join matches on company as well as group id, so a group with the same id in another
    // company grants nothing. ?2 is the system company and ?3 the one asked about; when both are
    // the same the IN list simply repeats itself.
    storage::CachedStatement q(db,
                               "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
                               "AND g.id = ug.group_id WHERE ug.user_id = ?1 AND g.name = 'Admin' "
                               "AND ug.company_id IN (?2, ?3) LIMIT 1");
    q->bind(1, std::string(user_id));
    q->bind(2, std::string(kSystemCompany));
    q->bind(3, std::string(company_id));
    return q->executeStep();
}

}  // namespace

// The bearer value wins over `x-session-id`: "Bearer abc" gives "abc" even when both headers are
// present. "Bearer " with nothing behind it gives an empty token and does not fall through to the
// session header.
std::optional<std::string> session_token_from_headers(const Headers& headers) {
    if (auto auth = usable_header(headers, "authorization"); auth && auth->starts_with(kBearer)) {
        return auth->substr(kBearer.size());
    }
    return usable_header(headers, "x-session-id");
}

// Judges only the form of the header. The size test demands at least one character after the
// prefix, so a bare "Bearer " counts as a session request and the `x-session-id` path stays open
// to it.
bool is_api_key_request(const Headers& headers) {
    const auto auth = usable_header(headers, "authorization");
    return auth && auth->starts_with(kBearer) && auth->size() > kBearer.size();
}

// A request that carries an API key gets no session user, even when it also sends a valid
// `x-session-id`. An absent header, an unknown or expired session, an inactive user and a failed
// read all give nullopt, so callers cannot tell these apart.
std::optional<std::string> session_user_id(const storage::PoolHandle& pool, const Headers& headers) {
    if (is_api_key_request(headers)) return std::nullopt;
    const auto session_id = usable_header(headers, "x-session-id");
    if (!session_id) return std::nullopt;
    // The expiry test in the query compares text, so this value must have the same format as the
    // stored `expires_at`; otherwise text order would no longer be time order.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto user = read<std::optional<std::string>>(pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
        storage::CachedStatement q(db,
                                   "SELECT s.user_id FROM sessions s JOIN users u ON s.user_id = u.id "
                                   "WHERE s.id = ?1 AND s.expires_at > ?2 AND s.verified = 1 AND u.active = 1 LIMIT 1");
        // Rows are matched on the digest of the session id, so the raw header value would find
        // nothing here.
        q->bind(1, session_digest(*session_id));
        q->bind(2, now);
        if (!q->executeStep() || q->getColumn(0).isNull()) return std::optional<std::string>{};
        return std::optional<std::string>(q->getColumn(0).getString());
    });
    if (!user) return std::nullopt;
    return std::move(*user);
}

// Collects the keys of all groups the user belongs to within this one company. A failed read gives
// the same empty set as a user without grants, which makes every check built on it refuse.
std::set<std::string> load_user_permission_keys(const storage::PoolHandle& pool, std::string_view company_id,
                                                std::string_view user_id) {
    auto keys = read<std::set<std::string>>(pool, [&](SQLite::Database& db) -> Result<std::set<std::string>> {
        storage::CachedStatement q(db,
                                   "SELECT DISTINCT gp.permission_key FROM user_groups ug JOIN group_permissions gp "
                                   "ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
                                   "WHERE ug.company_id = ?1 AND ug.user_id = ?2");
        q->bind(1, std::string(company_id));
        q->bind(2, std::string(user_id));
        std::set<std::string> out;
        while (q->executeStep()) out.insert(q->getColumn(0).getString());
        return out;
    });
    if (!keys) return {};
    return std::move(*keys);
}

// Reads the user's whole key set for a single answer. Code that tests several keys for the same
// user can call load_user_permission_keys once and look them up itself.
bool user_has_permission(const storage::PoolHandle& pool, std::string_view company_id, std::string_view user_id,
                         std::string_view permission_key) {
    return load_user_permission_keys(pool, company_id, user_id).contains(std::string(permission_key));
}

// Administrator of the system company, which company_admin_on also accepts as administrator of any
// other company.
bool user_is_admin(const storage::PoolHandle& pool, std::string_view user_id) {
    return is_company_admin(pool, user_id, kSystemCompany);
}

bool is_company_admin(const storage::PoolHandle& pool, std::string_view user_id, std::string_view company_id) {
    auto found = read<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        return company_admin_on(db, user_id, company_id);
    });
    // A read that failed counts as "not an administrator"; callers then go on to the narrower
    // permission checks.
    return found && *found;
}

// Takes an open connection instead of the pool, so a caller can ask inside the same transaction as
// the change that depends on the answer. A user outside the group is not the last administrator.
// Inactive members do not count as others: with A active and B inactive, the answer is true for A
// and false for B. Driver errors reach the caller as exceptions.
bool is_last_admin(SQLite::Database& db, std::string_view user_id) {
    SQLite::Statement member(db,
                             "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
                             "AND g.id = ug.group_id WHERE ug.user_id = ?1 AND ug.company_id = ?2 "
                             "AND g.name = ?3 LIMIT 1");
    member.bind(1, std::string(user_id));
    member.bind(2, std::string(kSystemCompany));
    member.bind(3, std::string(kAdminGroup));
    if (!member.executeStep()) return false;

    SQLite::Statement others(db,
                             "SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_groups ug ON ug.user_id = u.id "
                             "JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
                             "WHERE u.active = 1 AND ug.company_id = ?2 AND g.name = ?3 AND u.id != ?1");
    others.bind(1, std::string(user_id));
    others.bind(2, std::string(kSystemCompany));
    others.bind(3, std::string(kAdminGroup));
    // A COUNT without GROUP BY gives one row even when nothing matches, so the column can be read
    // without testing the step.
    others.executeStep();
    return others.getColumn(0).getInt64() == 0;
}

// Keeps a failed read of the company list apart from a plain "no": the first is an error, the
// second a value with `allowed` not granted.
Result<CompanyAccess> company_access(const storage::PoolHandle& pool, std::string_view user_id,
                                     std::string_view company_id) {
    // Both questions on one borrowed connection. The administrator test failing counts
    // as "not an administrator", as it does on its own; the company list must be read.
    return read<CompanyAccess>(pool, [&](SQLite::Database& db) -> Result<CompanyAccess> {
        CompanyAccess access;
        try {
            access.admin = company_admin_on(db, user_id, company_id);
        } catch (const std::exception&) {
        }
        // An administrator needs no row in user_companies, so the list is not read and a missing
        // link does not shut them out.
        if (access.admin) {
            access.allowed = true;
            return access;
        }
        storage::CachedStatement q(db, "SELECT company_id FROM user_companies WHERE user_id = ?1");
        q->bind(1, std::string(user_id));
        // Access is what the links grant: a user without any link reaches no company
        // (taking away the last link revokes access, it does not fall back to "default").
        while (q->executeStep()) {
            if (q->getColumn(0).getString() == company_id) {
                access.allowed = true;
                break;
            }
        }
        return access;
    });
}

// Reduces company_access to its `allowed` answer and passes a storage error on, so the caller
// decides how a failure counts.
Result<bool> user_may_access_company(const storage::PoolHandle& pool, std::string_view user_id,
                                     std::string_view company_id) {
    auto access = company_access(pool, user_id, company_id);
    if (!access) return fail(std::move(access.error()));
    return access->allowed;
}

std::optional<std::string> api_key_user(const Headers& headers) {
    // Set only by the authentication middleware for the key it verified; a client's own
    // copy never survives it. A key acts as its own user, never as another.
    auto it = headers.find(kKeyUserHeader);
    // An empty header value counts as absent, so no request ends up acting as a user with an empty
    // id.
    if (it == headers.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// The two ways of identifying a user do not back each other up. A request with a bearer key but no
// verified key user gets nullopt, even if a valid session header came along with it.
std::optional<std::string> request_user_id(const storage::PoolHandle& pool, const Headers& headers) {
    if (is_api_key_request(headers)) return api_key_user(headers);
    return session_user_id(pool, headers);
}

// Passes for an administrator of the company or a holder of the key in that company. No user gives
// "error.unauthorized" and a user without the right gives "error.permission_denied". Lookups that
// fail end in one of these two refusals, so a storage error is not reported as such.
Result<void> require_company_permission(const AppState& state, const Headers& headers, std::string_view company_id,
                                        std::string_view permission_key) {
    // Single-user mode passes before any header or table is read, so this check has to stay first.
    if (state.single_user) return {};
    const auto user = request_user_id(state.pool, headers);
    if (!user) return fail(CoreError::validation("error.unauthorized"));
    if (is_company_admin(state.pool, *user, company_id)) return {};
    if (user_has_permission(state.pool, company_id, *user, permission_key)) return {};
    return fail(CoreError::validation("error.permission_denied"));
}

Result<void> require_company_permission(const AppState& state, const Request& request, std::string_view company_id,
                                        std::string_view permission_key) {
    return require_company_permission(state, request.headers, company_id, permission_key);
}

// Asks only whether the user may reach the company, not for a particular permission. A failed
// lookup of the company links is refused as "error.permission_denied", just like a missing link.
Result<void> require_company_member(const AppState& state, const Headers& headers, std::string_view company_id) {
    if (state.single_user) return {};
    const auto user = request_user_id(state.pool, headers);
    if (!user) return fail(CoreError::validation("error.unauthorized"));
    auto allowed = user_may_access_company(state.pool, *user, company_id);
    if (allowed && *allowed) return {};
    return fail(CoreError::validation("error.permission_denied"));
}

Result<void> require_company_member(const AppState& state, const Request& request, std::string_view company_id) {
    return require_company_member(state, request.headers, company_id);
}

// Returns the id of the admitted user, so the handler need not look it up again. Unlike the
// company guards it has no single-user shortcut, and it reports a storage failure in the session
// lookup as that failure instead of as a missing login.
Result<std::string> require_global_permission(const AppState& state, const Headers& headers,
                                              std::string_view permission_key) {
    // Sessions only: an API key is looked up as a session id and never passes.
    const auto token = session_token_from_headers(headers);
    if (!token) return fail(CoreError::auth_failed("error.auth.no_session"));
    if (!state.pool) return fail(CoreError::storage("no database connection pool"));

    // Expiry is strict here: a session whose end equals the current time no longer counts.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto user = storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            storage::CachedStatement q(db,
                                       "SELECT u.id FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1 "
                                       "AND s.expires_at > ?2 AND u.active = 1 AND s.verified = 1");
            q->bind(1, session_digest(*token));
            q->bind(2, now);
            // An id column that does not hold text is treated as no session at all, which ends in
            // "error.auth.invalid_session".
            if (!q->executeStep() || q->getColumn(0).getType() != SQLite::TEXT) return std::optional<std::string>{};
            return std::optional<std::string>(q->getColumn(0).getString());
        });
    if (!user) return fail(std::move(user.error()));
    if (!*user) return fail(CoreError::auth_failed("error.auth.invalid_session"));
    // Only grants through groups of company "default" count; a key set that cannot be
    // read is empty, so the request is refused.
    if (!load_user_permission_keys(state.pool, kSystemCompany, **user).contains(std::string(permission_key))) {
        return fail(CoreError::access_denied("error.access_denied.admin_only"));
    }
    return std::move(**user);
}

Result<std::string> require_global_permission(const AppState& state, const Request& request,
                                              std::string_view permission_key) {
    return require_global_permission(state, request.headers, permission_key);
}

// Group names match exactly, including case, and an unknown name gives an empty view. The views
// point at string literals, so they stay valid after the call.
std::string_view system_group_description(std::string_view group_name) {
    if (group_name == "Admin") return "Volledig systeembeheer en alle boekhoud-acties.";
    if (group_name == "Boekhouder") return "Boekingen, rapportages en stamdata \u2014 geen user-beheer.";
    if (group_name == "Readonly") return "Alleen lezen: rapportages bekijken en exporteren.";
    if (group_name == "Api") return "Machine-to-machine integraties (webshops, payment-providers).";
    if (group_name == "Klant") {
        return "End-klant van een accountantskantoor \u2014 read-only eigen administratie, documenten uploaden, "
               "priv\u00e9-tag.";
    }
    return {};
}

// Accepts literal addresses only: inet_pton does no name lookup, so "localhost" gives false, as
// does empty text. IPv4 is tried first and any address whose first octet is 127 passes, not just
// the common one.
bool is_loopback_address(std::string_view address) {
    // inet_pton needs a terminated C string, which a string_view does not promise.
    std::string text(address);
    // An IPv6 literal may come in brackets.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, kLoopback6)) return true;
    // IPv4-mapped (::ffff:127.x.x.x).
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // In a mapped address the IPv4 part starts at byte 12, behind ten zero bytes and two of 0xff,
    // so byte 12 is its first octet.
    return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
}

// Forwarding headers are read only when the direct peer is on this machine, as a local proxy would
// be. For any other peer the socket address stands, whatever the headers say.
std::string client_address(const Request& request) {
    if (is_loopback_address(request.remote_addr)) {
        if (auto forwarded = usable_header(request.headers, "x-forwarded-for")) {
            // A proxy appends the peer it saw, so the last entry is the one added nearest to this
            // server: "a, b" gives "b". Without a comma the whole value is used, and an entry that
            // is blank after trimming falls through to `x-real-ip`.
            const std::size_t comma = forwarded->rfind(',');
            const std::string_view last =
                trim_unicode_space(std::string_view(*forwarded).substr(comma == std::string::npos ? 0 : comma + 1));
            if (!last.empty()) return std::string(last);
        }
        if (auto real_ip = usable_header(request.headers, "x-real-ip")) {
            const std::string_view ip = trim_unicode_space(*real_ip);
            if (!ip.empty()) return std::string(ip);
        }
    }
    if (request.remote_addr.empty()) return "unknown";
    return request.remote_addr;
}

}  // namespace vorandel::api
