// The request audit trail: one chained audit entry per write request under /api/v1
// that changed data or succeeded. The entry joins the request's first write, so the
// booking and its entry are committed together; a request that wrote nothing through
// a write transaction but succeeded gets its entry as a write of its own before the
// response leaves.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <tuple>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/api/middleware.hpp"
#include "vorandel/api/permissions.hpp"
#include "permissions/request_facts.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {

namespace {

constexpr std::size_t kDetailsQueryChars = 120;

bool is_secret_parameter(std::string_view decoded_name) {
    const std::string name = ascii_lower(decoded_name);
    for (const std::string_view part : {"password", "passwd", "secret", "token"}) {
        if (name.find(part) != std::string::npos) return true;
    }
    for (const std::string_view exact : {"api_key", "apikey", "session_id", "sessionid", "x-session-id",
                                         "authorization"}) {
        if (name == exact) return true;
    }
    return false;
}

// The raw query with the values of secret-looking parameters replaced by "***";
// every other byte as sent.
std::string mask_secret_parameters(std::string_view raw_query) {
    std::string out;
    out.reserve(raw_query.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t amp = raw_query.find('&', pos);
        const std::string_view piece =
            raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq + 1 < piece.size() &&
            is_secret_parameter(percent_decode(piece.substr(0, eq), true))) {
            out.append(piece.substr(0, eq + 1));
            out.append("***");
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        pos = amp + 1;
    }
    return out;
}

// The first `count` characters of a UTF-8 text (bytes that continue a character are
// kept with it).
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// The user the request acts as, as the authentication layer established it (no read):
// an API key's own user, else the session's.
std::optional<std::string> established_user(const Request& request) {
    if (is_api_key_request(request.headers)) return api_key_user(request.headers);
    if (const SessionFacts* facts = current_session_facts()) return facts->user_id;
    return std::nullopt;
}

bool is_recorded_method(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE";
}

// Decided on the decoded path, the one the router dispatched on, so that an encoded
// path cannot slip past the exclusions or out of the trail.
bool is_recorded_path(std::string_view decoded_path) {
    return decoded_path.starts_with("/api/v1/") && !decoded_path.starts_with("/api/v1/audit") &&
           !decoded_path.starts_with("/api/v1/auth");
}

}  // namespace

std::pair<std::string, std::string> request_audit_entity(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    std::array<std::string_view, 4> pieces{};
    std::size_t index = 0;
    std::size_t pos = 0;
    while (index < pieces.size()) {
        const std::size_t slash = path.find('/', pos);
        pieces[index++] = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return {std::string(pieces[2]), std::string(pieces[3])};
}

std::string request_audit_company(std::string_view raw_query) {
    std::size_t pos = 0;
    while (pos <= raw_query.size()) {
        const std::size_t amp = raw_query.find('&', pos);
        const std::string_view piece =
            raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && percent_decode(piece.substr(0, eq), true) == "company_id") {
            // The company the guard settles on: trimmed, a blank value meaning "default".
            const std::string value = percent_decode(piece.substr(eq + 1), true);
            const std::string_view trimmed = trim_unicode_space(value);
            return trimmed.empty() ? std::string("default") : std::string(trimmed);
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return "default";
}

std::string request_audit_details(std::string_view method, std::string_view path, std::string_view raw_query) {
    const std::string masked = mask_secret_parameters(raw_query);
    std::string details;
    details.reserve(method.size() + path.size() + 2 + std::min(masked.size(), 4 * kDetailsQueryChars));
    details.append(method);
    details.push_back(' ');
    details.append(path);
    details.push_back('?');
    details.append(first_characters(masked, kDetailsQueryChars));
    return details;
}

Result<void> write_request_audit_entry(SQLite::Database& db, const RequestAuditEntry& entry) {
    std::string user_id = "api-or-anon";
    if (!entry.session_id.empty()) {
        // The session was judged by the authentication layer; its expiry is not looked at.
        user_id = "unknown";
        try {
            storage::CachedStatement lookup(db, "SELECT user_id FROM sessions WHERE id = ?1");
            lookup->bind(1, session_digest(entry.session_id));
            if (lookup->executeStep()) user_id = lookup->getColumn(0).getString();
        } catch (const std::exception& e) {
            spdlog::warn("request audit entry: session lookup failed: {}", e.what());
        }
    }
    // A request that ended its company (a purge) is still on record, with who made it:
    // the entry of a company that no longer exists is filed under "system".
    std::string company_id = entry.company_id;
    {
        storage::CachedStatement exists(db, "SELECT 1 FROM companies WHERE id = ?1");
        exists->bind(1, company_id);
        if (!exists->executeStep()) company_id = "system";
    }
    return append_audit_entry_on(db, company_id, user_id, entry.method, entry.entity_type, entry.entity_id,
                                 request_audit_details(entry.method, entry.path, entry.query));
}

namespace {

void append_request_audit(storage::Pool& pool, const RequestAuditEntry& entry) {
    auto stored = storage::with_transaction<void>(
        pool, [&](SQLite::Database& db) -> Result<void> { return write_request_audit_entry(db, entry); });
    if (!stored) {
        spdlog::warn("request audit entry for {} not stored: {}", entry.method, stored.error().to_string());
    }
}

}  // namespace

void append_request_audit_entry(storage::PoolHandle pool, std::string session_id, std::string query,
                                std::string path, std::string company_id, std::string entity_type,
                                std::string entity_id, std::string method) {
    try {
        if (!pool) return;
        append_request_audit(*pool, RequestAuditEntry{std::move(session_id), std::move(query), std::move(path),
                                                      std::move(company_id), std::move(entity_type),
                                                      std::move(entity_id), std::move(method)});
    } catch (const std::exception& e) {
        spdlog::warn("request audit entry for {} not stored: {}", method, e.what());
    } catch (...) {
        spdlog::warn("request audit entry for {} not stored", method);
    }
}

Response record_request_audit(AppState& state, Request& request, const Next& next) {
    if (!state.pool || !is_recorded_method(request.method) || !is_recorded_path(request.path)) return next(request);

    // Taken before the request is handed on: inner layers may change the request.
    RequestAuditEntry entry;
    // The entry names the company the handler's guard settled on; the query's company
    // (or "default") only when no guard ran.
    GuardedCompanyRecord guarded;
    const auto settled_entry = [&entry, &guarded] {
        RequestAuditEntry settled = entry;
        if (guarded.company()) settled.company_id = *guarded.company();
        return settled;
    };
    std::optional<storage::JoinNextWrite> join;
    storage::PoolHandle pool = state.pool;
    try {
        entry.method = request.method;
        entry.path = request.raw_path.empty() ? std::string("/") : request.raw_path;
        entry.query = request.raw_query;
        entry.session_id = usable_header(request.headers, "x-session-id").value_or("");
        entry.company_id = request_audit_company(request.raw_query);
        std::tie(entry.entity_type, entry.entity_id) = request_audit_entity(entry.path);
        // The entry rides along with the first write the handler makes on this thread:
        // committed with it, or gone with it. Its own failure (an unknown company, say)
        // never undoes the handler's write.
        join.emplace(*pool, [&entry, &settled_entry](SQLite::Database& db) -> Result<void> {
            auto written = write_request_audit_entry(db, settled_entry());
            if (!written) {
                spdlog::warn("request audit entry for {} not stored: {}", entry.method, written.error().to_string());
            }
            return written;
        });
    } catch (const std::exception& e) {
        spdlog::warn("request audit entry not prepared: {}", e.what());
    }

    // Every write the handler asks for names this request and its user as its cause.
    storage::WriteOrigin origin;
    try {
        origin.cause = request_audit_details(request.method, entry.path, request.raw_query);
        origin.user_id = established_user(request);
    } catch (const std::exception& e) {
        spdlog::warn("request origin not prepared: {}", e.what());
    }
    Response response = [&] {
        const storage::WriteOriginScope origin_scope(origin);
        return next(request);
    }();

    const bool pending = join && join->state() == storage::JoinNextWrite::State::Pending;
    join.reset();
    try {
        // Nothing carried the entry: a successful request still gets it, written before the
        // response leaves so the chain stays in commit order. The response never depends
        // on the trail.
        if (pending && response.status >= 200 && response.status <= 299) append_request_audit(*pool, settled_entry());
    } catch (const std::exception& e) {
        spdlog::warn("request audit entry not stored: {}", e.what());
    }
    return response;
}

}  // namespace vorandel::api
