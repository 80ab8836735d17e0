// Request authentication: every API request outside the public paths needs an API key
// (bearer token) or a live session, and may only name a company its caller may use.
// Refusals are bare statuses without a body: 401 (no valid credentials), 403 (not
// allowed) and 500 (a lookup the decision needs failed). Nothing here is logged, so no
// token or session id can end up in a log.

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "permissions/request_facts.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/api/middleware.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {
namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kAuthPrefix = "/api/v1/auth/";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kKeyPrefixLength = 8;

struct PublicPath {
    std::string_view path;
    bool prefix;
};

constexpr std::array<PublicPath, 15> kPublicApiPaths = {{
    {"/api/v1/auth/login", false},
    {"/api/v1/auth/totp/login", false},
    {"/api/v1/auth/auto-login", false},
    {"/api/v1/auth/mode", false},
    {"/api/v1/auth/setup", false},
    {"/api/v1/auth/needs-setup", false},
    {"/api/v1/auth/forgot-password", false},
    {"/api/v1/auth/reset-password-token", false},
    {"/api/v1/auth/invite-info", false},
    {"/api/v1/auth/accept-invite", false},
    {"/api/v1/oauth/providers", false},
    {"/api/v1/oauth/login", true},
    {"/api/v1/oauth/callback", true},
    {"/api/v1/settings/version", false},
    {"/api/v1/integrations/psd2/callback", false},
}};

// Every method but the reading ones changes something; PATCH included.
bool is_write_method(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

Response refuse(int status) { return Response::empty(status); }

void remove_header(Headers& headers, std::string_view name) {
    auto [first, last] = headers.equal_range(name);
    headers.erase(first, last);
}

Result<bool> read_only_status(const storage::PoolHandle& pool, std::string_view user_id) {
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    return storage::with_read<bool>(*pool, [&](SQLite::Database& db) -> Result<bool> {
        storage::CachedStatement q(db,
                                   "SELECT DISTINCT g.name FROM user_groups ug JOIN groups g ON g.company_id = "
                                   "ug.company_id AND g.id = ug.group_id WHERE ug.user_id = ?1");
        q->bind(1, std::string(user_id));
        bool readonly = false;
        bool writer = false;
        while (q->executeStep()) {
            const std::string name = q->getColumn(0).getString();
            readonly = readonly || name == "Readonly";
            writer = writer || name == "Admin" || name == "Boekhouder" || name == "Api";
        }
        return readonly && !writer;
    });
}

// Refusal status for a read-only caller's write, 0 when the request may go on.
int read_only_refusal(const storage::PoolHandle& pool, const std::string& user, const Request& request,
                      bool auth_paths_exempt) {
    if (!is_write_method(request.method)) return 0;
    if (auth_paths_exempt && request.path.starts_with(kAuthPrefix)) return 0;
    auto readonly = read_only_status(pool, user);
    if (!readonly) return 500;
    return *readonly ? 403 : 0;
}

// Whether the user may work on the requested company (the rule the company guard applies
// too: a user without company links reaches none); 0 when allowed, else the status.
// Listing the companies, opening the dashboard and the user's own account routes do not
// depend on a chosen company.
// When the user may access the company, `granted` (if given) receives the decision.
int company_refusal(const storage::PoolHandle& pool, const std::string& user, const std::string& company,
                    const Request& request, std::optional<CompanyAccess>* granted = nullptr) {
    auto access = company_access(pool, user, company);
    if (!access) return 500;
    if (access->allowed) {
        if (granted != nullptr) *granted = *access;
        return 0;
    }
    if (request.method == "GET" && (request.path == "/api/v1/companies" || request.path == "/api/v1/companies/dashboard")) {
        return 0;
    }
    if (request.path.starts_with(kAuthPrefix)) return 0;
    return 403;
}

struct CandidateKey {
    std::string id;
    std::string key_hash;
    bool has_prefix = false;
    std::string company_id;
    std::string user_id;
};

Response authenticate_by_key(AppState& state, Request& request, const std::string& token,
                             const std::string& requested_company, const Next& next) {
    const std::string prefix = token.substr(0, kKeyPrefixLength);
    auto candidates = state.pool ? storage::with_connection<std::vector<CandidateKey>>(
                                       *state.pool,
                                       [&](SQLite::Database& db) -> Result<std::vector<CandidateKey>> {
                                           storage::CachedStatement q(
                                               db,
                                               "SELECT ak.id, ak.key_hash, ak.key_prefix, ak.company_id, ak.user_id, "
                                               "u.active FROM api_keys ak JOIN users u ON ak.user_id = u.id "
                                               "WHERE ak.active = 1 AND u.active = 1 "
                                               "AND (ak.key_prefix = ?1 OR ak.key_prefix IS NULL)");
                                           q->bind(1, prefix);
                                           std::vector<CandidateKey> out;
                                           while (q->executeStep()) {
                                               out.push_back(CandidateKey{
                                                   q->getColumn(0).getString(), q->getColumn(1).getString(),
                                                   q->getColumn(2).getType() == SQLite::TEXT,
                                                   q->getColumn(3).getString(), q->getColumn(4).getString()});
                                           }
                                           return out;
                                       })
                                 : Result<std::vector<CandidateKey>>(fail(CoreError::storage("no pool")));
    if (!candidates) return refuse(500);

    // Hashes are checked outside the connection: an Argon2 verification takes a while.
    const CandidateKey* key = nullptr;
    for (const auto& candidate : *candidates) {
        auto matches = verify_password(token, candidate.key_hash);
        if (matches && *matches) {
            key = &candidate;
            break;
        }
    }
    if (key == nullptr) return refuse(401);

    if (!key->has_prefix) {
        // Keys stored before prefixes existed get theirs on first use; a failure only
        // means the next request tries again.
        (void)storage::with_connection<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
            storage::CachedStatement q(db, "UPDATE api_keys SET key_prefix = ?1 WHERE id = ?2 AND key_prefix IS NULL");
            q->bind(1, prefix);
            q->bind(2, key->id);
            q->exec();
            return {};
        });
    }

    if (!key->company_id.empty()) {
        if (requested_company != key->company_id) return refuse(403);
        // A bound key acts for its user in its company only while that user may work there,
        // by the rule the user's own session meets, asked afresh at every request. It knows
        // no other company, so none of the session's company-free paths apply to it.
        auto access = company_access(state.pool, key->user_id, key->company_id);
        if (!access) return refuse(500);
        if (!access->allowed) return refuse(403);
        request.headers.emplace(std::string(kKeyCompanyHeader), key->company_id);
    } else if (int status = company_refusal(state.pool, key->user_id, requested_company, request); status != 0) {
        // A key without a company is held to the companies of its user.
        return refuse(status);
    }
    if (int status = read_only_refusal(state.pool, key->user_id, request, false); status != 0) return refuse(status);
    request.headers.emplace(std::string(kKeyUserHeader), key->user_id);
    return next(request);
}

struct SessionRow {
    std::string user_id;
    std::optional<std::string> expires_at;
    bool verified = false;
    bool active = false;
};

bool is_flag_one(const SQLite::Column& column) {
    return column.getType() == SQLite::INTEGER && column.getInt64() == 1;
}

Response authenticate_by_session(AppState& state, Request& request, const std::string& session_id,
                                 const std::string& requested_company, const Next& next) {
    auto row = state.pool ? storage::with_read<std::optional<SessionRow>>(
                                *state.pool,
                                [&](SQLite::Database& db) -> Result<std::optional<SessionRow>> {
                                    storage::CachedStatement q(db,
                                                               "SELECT s.user_id, s.expires_at, s.verified, u.active "
                                                               "FROM sessions s JOIN users u ON s.user_id = u.id "
                                                               "WHERE s.id = ?1");
                                    q->bind(1, session_digest(session_id));
                                    if (!q->executeStep()) return std::optional<SessionRow>{};
                                    SessionRow r;
                                    r.user_id = q->getColumn(0).getString();
                                    if (q->getColumn(1).getType() == SQLite::TEXT) {
                                        r.expires_at = q->getColumn(1).getString();
                                    }
                                    r.verified = is_flag_one(q->getColumn(2));
                                    r.active = is_flag_one(q->getColumn(3));
                                    return std::optional<SessionRow>(std::move(r));
                                })
                          : Result<std::optional<SessionRow>>(fail(CoreError::storage("no pool")));
    if (!row) return refuse(500);
    if (!*row) return refuse(401);
    const SessionRow& session = **row;
    // Expiry is compared as text with the current time in the form the login writes.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    if (!session.expires_at || *session.expires_at < now) return refuse(401);
    if (!session.active || !session.verified) return refuse(401);

    if (int status = read_only_refusal(state.pool, session.user_id, request, true); status != 0) return refuse(status);
    std::optional<CompanyAccess> access;
    if (int status = company_refusal(state.pool, session.user_id, requested_company, request, &access); status != 0) {
        return refuse(status);
    }
    // The company guard of this request builds on what was just established.
    const SessionFacts facts{session_id, session.user_id, *session.expires_at, requested_company, access};
    const SessionFactsScope scope(facts);
    return next(request);
}

}  // namespace

bool is_public_api_path(std::string_view path) {
    for (const auto& entry : kPublicApiPaths) {
        if (entry.prefix ? path.starts_with(entry.path) : path == entry.path) return true;
    }
    return false;
}

bool is_read_only_user(const storage::PoolHandle& pool, std::string_view user_id) {
    auto readonly = read_only_status(pool, user_id);
    return !readonly || *readonly;
}

Response authenticate_request(AppState& state, Request& request, const Next& next) {
    // Only this layer may set these; a client's copies never reach a handler.
    remove_header(request.headers, kKeyCompanyHeader);
    remove_header(request.headers, kKeyUserHeader);

    // The router dispatches on the decoded path, so that is the one judged here.
    if (!request.path.starts_with(kApiPrefix)) return next(request);
    if (is_public_api_path(request.path)) return next(request);

    // The requested company, from the same decoded query the handlers read.
    std::optional<std::string> named;
    for (const auto& [name, value] : request.query) {
        if (name != "company_id") continue;
        if (named && *named != value) return refuse(403);
        if (!named) named = value;
    }
    const std::string requested_company = named.value_or(std::string(kSystemCompany));

    // A bearer token wins over a session id; "Bearer " with nothing after it is no token.
    if (is_api_key_request(request.headers)) {
        const std::string token = usable_header(request.headers, "authorization")->substr(kBearer.size());
        return authenticate_by_key(state, request, token, requested_company, next);
    }
    if (auto session_id = usable_header(request.headers, "x-session-id")) {
        return authenticate_by_session(state, request, *session_id, requested_company, next);
    }
    return refuse(401);
}

}  // namespace vorandel::api
