#include "vorandel/api/company_guard.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>

#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"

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

Result<std::string> checked_for_user(const storage::PoolHandle& pool, std::string_view user,
                                     const std::string& company) {
    auto allowed = user_may_access_company(pool, user, company);
    if (!allowed) return fail(std::move(allowed.error()));
    if (!*allowed) return fail(company_refused());
    return company;
}

}  // namespace

Result<std::string> ensure_company_access(const storage::PoolHandle& pool, const Headers& headers,
                                          const std::optional<std::string>& requested_company) {
    const std::string requested = requested_company.value_or("");
    const std::string_view trimmed = trim_unicode_space(requested);
    const bool named = !trimmed.empty();
    const std::string company = named ? std::string(trimmed) : std::string(kSystemCompany);

    if (is_api_key_request(headers)) {
        if (auto key_company = middleware_header(headers, kKeyCompanyHeader)) {
            if (!named) return *key_company;
            if (company == *key_company) return company;
            return fail(company_refused());
        }
        // An unbound key acts for its user, within that user's companies.
        if (auto key_user = middleware_header(headers, kKeyUserHeader)) return checked_for_user(pool, *key_user, company);
        return fail(company_refused());  // not admitted by the middleware: nothing to judge by
    }

    const auto session_id = usable_header(headers, "x-session-id");
    if (!session_id) return fail(company_refused());
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto user = storage::with_connection<std::optional<std::string>>(
        *pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db,
                                "SELECT u.id FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1 "
                                "AND s.expires_at > ?2 AND u.active = 1 AND s.verified = 1 LIMIT 1");
            q.bind(1, session_digest(*session_id));
            q.bind(2, now);
            if (!q.executeStep() || q.getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
    if (!user) return fail(std::move(user.error()));
    if (!*user) return fail(company_refused());
    return checked_for_user(pool, **user, company);
}

std::optional<std::string> current_session_user_id(const storage::PoolHandle& pool, const Headers& headers) {
    return session_user_id(pool, headers);
}

}  // namespace vorandel::api
