#include "vorandel/api/company_guard.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>

#include "permissions/request_facts.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {
namespace {

CoreError company_refused() { return CoreError::access_denied("error.access_denied.company"); }

// The headers the authentication middleware sets are read as it wrote them: a client
// cannot bring them in, and a company id need not be plain ASCII.
std::optional<std::string> middleware_header(const Headers& headers, std::string_view name) {
    auto it = headers.find(name);
    if (it == headers.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// What the guard settled: the company, and for a session or an unbound key the user
// and that user's access to the company.
struct Guarded {
    std::string company;
    std::optional<std::string> user;
    std::optional<CompanyAccess> access;
};

Result<Guarded> checked_for_user(const storage::PoolHandle& pool, const std::string& user, const std::string& company,
                                 const SessionFacts* facts) {
    CompanyAccess access;
    if (facts != nullptr && facts->access && facts->user_id == user && facts->company == company) {
        access = *facts->access;
    } else {
        auto asked = company_access(pool, user, company);
        if (!asked) return fail(std::move(asked.error()));
        access = *asked;
    }
    if (!access.allowed) return fail(company_refused());
    return Guarded{company, user, access};
}

// The user of the session: live (its end strictly after now), verified, of an active
// user. What the authentication middleware found for this same session id is taken
// over, its end compared again; otherwise the database is asked.
Result<std::optional<std::string>> live_session_user(const storage::PoolHandle& pool, const std::string& session_id,
                                                     const SessionFacts* facts) {
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    if (facts != nullptr && facts->session_id == session_id) {
        if (facts->expires_at > now) return std::optional<std::string>(facts->user_id);
        return std::optional<std::string>{};
    }
    return storage::with_connection<std::optional<std::string>>(
        *pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            storage::CachedStatement q(db,
                                       "SELECT u.id FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1 "
                                       "AND s.expires_at > ?2 AND u.active = 1 AND s.verified = 1 LIMIT 1");
            q->bind(1, session_digest(session_id));
            q->bind(2, now);
            if (!q->executeStep() || q->getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>(q->getColumn(0).getString());
        });
}

Result<Guarded> settle(const storage::PoolHandle& pool, const Headers& headers,
                       const std::optional<std::string>& requested_company) {
    const std::string requested = requested_company.value_or("");
    const std::string_view trimmed = trim_unicode_space(requested);
    const bool named = !trimmed.empty();
    const std::string company = named ? std::string(trimmed) : std::string(kSystemCompany);

    if (is_api_key_request(headers)) {
        if (auto key_company = middleware_header(headers, kKeyCompanyHeader)) {
            if (named && company != *key_company) return fail(company_refused());
            // A bound key acts for its user too: only while that user may work in its company.
            if (auto key_user = middleware_header(headers, kKeyUserHeader)) {
                return checked_for_user(pool, *key_user, *key_company, nullptr);
            }
            return fail(company_refused());
        }
        // An unbound key acts for its user, within that user's companies.
        if (auto key_user = middleware_header(headers, kKeyUserHeader)) {
            return checked_for_user(pool, *key_user, company, nullptr);
        }
        return fail(company_refused());  // not admitted by the middleware: nothing to judge by
    }

    const auto session_id = usable_header(headers, "x-session-id");
    if (!session_id) return fail(company_refused());
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    const SessionFacts* facts = current_session_facts();
    auto user = live_session_user(pool, *session_id, facts);
    if (!user) return fail(std::move(user.error()));
    if (!*user) return fail(company_refused());
    return checked_for_user(pool, **user, company, facts);
}

thread_local GuardedCompanyRecord* tl_record = nullptr;

// The guard: what it settles is also noted for the request's audit-trail entry.
Result<Guarded> guard(const storage::PoolHandle& pool, const Headers& headers,
                      const std::optional<std::string>& requested_company) {
    auto guarded = settle(pool, headers, requested_company);
    if (guarded && tl_record != nullptr) tl_record->note(guarded->company);
    return guarded;
}

}  // namespace

GuardedCompanyRecord::GuardedCompanyRecord() : outer_(tl_record) { tl_record = this; }

GuardedCompanyRecord::~GuardedCompanyRecord() { tl_record = outer_; }

Result<std::string> ensure_company_access(const storage::PoolHandle& pool, const Headers& headers,
                                          const std::optional<std::string>& requested_company) {
    auto guarded = guard(pool, headers, requested_company);
    if (!guarded) return fail(std::move(guarded.error()));
    return std::move(guarded->company);
}

Result<GuardedWrite> ensure_company_write_access(const AppState& state, const Headers& headers,
                                                 const std::optional<std::string>& requested_company,
                                                 std::string_view permission_key) {
    auto guarded = guard(state.pool, headers, requested_company);
    if (!guarded) return fail(std::move(guarded.error()));
    const bool session = !is_api_key_request(headers);
    if (!state.single_user) {
        if (session) {
            // The permission gate would find the same session user and ask the same
            // administrator question the guard just had answered.
            if (!guarded->access->admin &&
                !user_has_permission(state.pool, guarded->company, *guarded->user, permission_key)) {
                return fail(CoreError::validation("error.permission_denied"));
            }
        } else if (auto allowed = require_company_permission(state, headers, guarded->company, permission_key);
                   !allowed) {
            return fail(std::move(allowed.error()));
        }
    }
    GuardedWrite out;
    out.company = std::move(guarded->company);
    // The user the request acts as (request_user_id): a key's user as the middleware
    // recorded it, or the session's user.
    out.user = session ? std::move(guarded->user) : request_user_id(state.pool, headers);
    return out;
}

std::optional<std::string> current_session_user_id(const storage::PoolHandle& pool, const Headers& headers) {
    return session_user_id(pool, headers);
}

}  // namespace vorandel::api
