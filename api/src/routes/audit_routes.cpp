// The audit log for those who hold "admin.audit": a paged list and a CSV export of one
// company's entries, and the verification of the whole hash chain.

#include "vorandel/api/routes/audit_routes.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vorandel/api/access/audit_csv.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAuditKey = "admin.audit";
constexpr std::uint32_t kDefaultPerPage = 50;
constexpr std::uint32_t kMaxPerPage = 500;

struct AuditListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> per_page;
};
void describe_query(QueryDecoder& d, AuditListQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("entity_type", q.entity_type)
        .optional("entity_id", q.entity_id)
        .optional("page", q.page)
        .optional("per_page", q.per_page);
}

std::optional<std::string> column_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The system-wide grant of "admin.audit" lets a caller read every company; otherwise the
// company's own grant (or administration of that company) decides.
Result<void> require_audit_access(const AppState& state, const Headers& headers, const std::string& company) {
    if (require_global_permission(state, headers, kAuditKey)) return {};
    return require_company_permission(state, headers, company, kAuditKey);
}

// The company the request may read, after the company guard and the access rule.
Result<std::string> readable_company(AppState& state, const Request& request,
                                     const std::optional<std::string>& requested) {
    auto company = ensure_company_access(state.pool, request.headers, requested);
    if (!company) return company;
    if (auto allowed = require_audit_access(state, request.headers, *company); !allowed) {
        return fail(std::move(allowed.error()));
    }
    return company;
}

void bind_filters(SQLite::Statement& q, const std::string& company, const AuditListQuery& query) {
    q.bind(1, company);
    q.bind(2, query.entity_type ? 1 : 0);
    q.bind(3, query.entity_type.value_or(""));
    q.bind(4, query.entity_id ? 1 : 0);
    q.bind(5, query.entity_id.value_or(""));
}

Result<Response> list_audit_entries(AppState& state, Request& request) {
    auto query = decode_query<AuditListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = readable_company(state, request, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    const std::uint32_t page = std::max<std::uint32_t>(query->page.value_or(1), 1);
    const std::uint32_t per_page = std::clamp<std::uint32_t>(query->per_page.value_or(kDefaultPerPage), 1, kMaxPerPage);
    // Formed in 64 bits: no page number can wrap the offset around.
    const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * static_cast<std::int64_t>(per_page);

    auto reply = storage::with_connection<Json>(*state.pool, [&](SQLite::Database& db) -> Result<Json> {
        // Count and page from one snapshot, so the total matches the page.
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        SQLite::Statement count(db,
                                "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND (?2 = 0 OR entity_type = ?3) "
                                "AND (?4 = 0 OR entity_id = ?5)");
        bind_filters(count, *company, *query);
        count.executeStep();
        const std::int64_t total = count.getColumn(0).getInt64();

        SQLite::Statement rows(
            db,
            "SELECT a.id, a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, "
            "u.username AS u_username, u.display_name AS u_display_name FROM audit_log a "
            "LEFT JOIN users u ON u.id = a.user_id WHERE a.company_id = ?1 AND (?2 = 0 OR a.entity_type = ?3) "
            "AND (?4 = 0 OR a.entity_id = ?5) ORDER BY a.timestamp DESC, a.id DESC LIMIT ?6 OFFSET ?7");
        bind_filters(rows, *company, *query);
        rows.bind(6, static_cast<std::int64_t>(per_page));
        rows.bind(7, offset);
        Json items = Json::array();
        while (rows.executeStep()) {
            Json item = Json::object();
            item["id"] = rows.getColumn(0).getInt64();
            item["timestamp"] = rows.getColumn(1).getString();
            item["user_id"] = nullable(column_text(rows.getColumn(2)));
            item["username"] = nullable(column_text(rows.getColumn(7)));
            item["display_name"] = nullable(column_text(rows.getColumn(8)));
            item["action"] = rows.getColumn(3).getString();
            item["entity_type"] = rows.getColumn(4).getString();
            item["entity_id"] = rows.getColumn(5).getString();
            item["details"] = nullable(column_text(rows.getColumn(6)));
            items.push_back(std::move(item));
        }
        snapshot.commit();
        Json body = Json::object();
        body["items"] = std::move(items);
        body["total"] = total;
        body["page"] = page;
        body["per_page"] = per_page;
        return body;
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return Response::json(200, json_text(*reply));
}

Result<Response> export_audit_csv(AppState& state, Request& request) {
    auto query = decode_query<AuditExportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = readable_company(state, request, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    if (state.action_limiter &&
        state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "audit_export")) {
        return fail(CoreError::rate_limited("error.export.rate_limited"));
    }

    auto file = storage::with_connection<std::string>(*state.pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement rows(db,
                               "SELECT a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, "
                               "u.username AS u_username, u.display_name AS u_display_name FROM audit_log a "
                               "LEFT JOIN users u ON u.id = a.user_id WHERE a.company_id = ?1 "
                               "ORDER BY a.timestamp DESC, a.id DESC");
        rows.bind(1, *company);
        std::string out = "\xEF\xBB\xBF";
        out += kAuditCsvHeader;
        out += '\n';
        while (rows.executeStep()) {
            AuditCsvRow row;
            row.timestamp = rows.getColumn(0).getString();
            row.user_id = column_text(rows.getColumn(1));
            row.action = rows.getColumn(2).getString();
            row.entity_type = rows.getColumn(3).getString();
            row.entity_id = rows.getColumn(4).getString();
            row.details = column_text(rows.getColumn(5));
            row.username = column_text(rows.getColumn(6));
            row.display_name = column_text(rows.getColumn(7));
            out += audit_csv_line(row);
        }
        return out;
    });
    if (!file) return std::unexpected(std::move(file.error()));
    Response response = Response::text(200, std::move(*file));
    response.set_header("Content-Type", "text/csv; charset=utf-8");
    response.set_header("Content-Disposition", "attachment; filename=\"audit_log.csv\"");
    return response;
}

Result<Response> verify_audit_chain(AppState& state, Request& request) {
    if (auto allowed = require_global_permission(state, request.headers, kAuditKey); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    if (!state.pool) return fail(CoreError::storage("no database connection pool"));
    auto report = check_audit_chain(*state.pool);
    if (!report) return std::unexpected(std::move(report.error()));
    Json body = Json::object();
    body["ok"] = report->ok;
    body["chained_rows"] = report->chained_rows;
    body["legacy_rows"] = report->legacy_rows;
    body["first_broken_id"] = report->first_broken_id ? Json(*report->first_broken_id) : Json(nullptr);
    return Response::json(200, json_text(body));
}

}  // namespace

Router build_audit_router() {
    Router router;
    router.get("/", list_audit_entries);
    router.get("/export", export_audit_csv);
    router.get("/verify", verify_audit_chain);
    return router;
}

}  // namespace vorandel::api
