// The audit log for those who hold "admin.audit": a paged list and a CSV export of one
// company's entries, and the verification of the whole hash chain.

#include "vorandel/api/routes/audit_routes.hpp"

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

// The same key is used for the system-wide grant and for the grant within one company.
constexpr std::string_view kAuditKey = "admin.audit";
constexpr std::uint32_t kDefaultPerPage = 50;
constexpr std::uint32_t kMaxPerPage = 500;

// page and per_page stay optional so that the handler can tell a missing value from a sent one and
// apply its own defaults.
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

// Writes an absent value as JSON null, so each entry in the list has the same keys. Both branches
// must be Json for the conditional to compile.
Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The system-wide grant of "admin.audit" lets a caller read every company; otherwise the
// company's own grant (or administration of that company) decides.
Result<void> require_audit_access(const AppState& state, const Headers& headers, const std::string& company) {
    // A refusal here is not final: its error is dropped, and the caller sees the one from the
    // company check instead.
    if (require_global_permission(state, headers, kAuditKey)) return {};
    return require_company_permission(state, headers, company, kAuditKey);
}

// The company the request may read, after the company guard and the access rule.
Result<std::string> readable_company(AppState& state, const Request& request,
                                     const std::optional<std::string>& requested) {
    // The guard must come first, because it turns the optional request value into the company name
    // that the permission check needs.
    auto company = ensure_company_access(state.pool, request.headers, requested);
    if (!company) return company;
    if (auto allowed = require_audit_access(state, request.headers, *company); !allowed) {
        return fail(std::move(allowed.error()));
    }
    return company;
}

Result<Response> list_audit_entries(AppState& state, Request& request) {
    auto query = decode_query<AuditListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = readable_company(state, request, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    // A missing page and page 0 both become 1, which keeps the offset below from going negative.
    const std::uint32_t page = std::max<std::uint32_t>(query->page.value_or(1), 1);
    // Missing gives 50, 0 gives 1 and 1000 gives 500. Page 3 with 50 per page then starts at
    // offset 100.
    const std::uint32_t per_page = std::clamp<std::uint32_t>(query->per_page.value_or(kDefaultPerPage), 1, kMaxPerPage);
    // Formed in 64 bits: no page number can wrap the offset around.
    const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * static_cast<std::int64_t>(per_page);

    // Filters the caller did not send stay unset. The CSV export takes no such filter.
    AuditEntryFilter filter;
    filter.entity_type = query->entity_type;
    filter.entity_id = query->entity_id;
    auto entries = read_audit_page(*state.pool, *company, filter, per_page, offset);
    if (!entries) return std::unexpected(std::move(entries.error()));
    Json items = Json::array();
    for (const ListedAuditEntry& e : entries->items) {
        const AuditCsvRow& f = e.fields;
        Json item = Json::object();
        item["id"] = e.id;
        item["timestamp"] = f.timestamp;
        item["user_id"] = nullable(f.user_id);
        item["username"] = nullable(f.username);
        item["display_name"] = nullable(f.display_name);
        item["action"] = f.action;
        item["entity_type"] = f.entity_type;
        item["entity_id"] = f.entity_id;
        item["details"] = nullable(f.details);
        items.push_back(std::move(item));
    }
    Json reply = Json::object();
    reply["items"] = std::move(items);
    // The total comes from the read itself, not from the number of items on this page.
    reply["total"] = entries->total;
    // Page and size are echoed as applied, after clamping, so a caller who asked for 1000 per page
    // sees 500.
    reply["page"] = page;
    reply["per_page"] = per_page;
    return Response::json(200, json_text(reply));
}

Result<Response> export_audit_csv(AppState& state, Request& request) {
    auto query = decode_query<AuditExportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = readable_company(state, request, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    // Comes after the access check, so refused callers do not use up the allowance. A true result
    // means the limit is reached; without a configured limiter the export is not limited. The
    // action name keeps this count apart from other actions of the same client.
    if (state.action_limiter &&
        state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "audit_export")) {
        return fail(CoreError::rate_limited("error.export.rate_limited"));
    }

    // The UTF-8 byte order mark must be the very first bytes; spreadsheet programs use it to
    // recognise the encoding.
    std::string file = "\xEF\xBB\xBF";
    file += kAuditCsvHeader;
    file += '\n';
    // The whole file is built in memory before anything is sent, so a failure midway yields an
    // error and not a truncated download. The callback adds no separator between rows.
    auto written = for_each_audit_entry(*state.pool, *company,
                                        [&](const ListedAuditEntry& e) { file += audit_csv_line(e.fields); });
    if (!written) return std::unexpected(std::move(written.error()));
    Response response = Response::text(200, std::move(file));
    response.set_header("Content-Type", "text/csv; charset=utf-8");
    // "attachment" makes browsers save the reply under this name instead of showing it.
    response.set_header("Content-Disposition", "attachment; filename=\"audit_log.csv\"");
    return response;
}

Result<Response> verify_audit_chain(AppState& state, Request& request) {
    // The chain is checked as a whole and not per company, so a company grant is not enough here.
    if (auto allowed = require_global_permission(state, request.headers, kAuditKey); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // No company guard runs in this handler, so the pool pointer is tested before it is
    // dereferenced.
    if (!state.pool) return fail(CoreError::storage("no database connection pool"));
    auto report = check_audit_chain(*state.pool);
    if (!report) return std::unexpected(std::move(report.error()));
    Json body = Json::object();
    // A broken chain is a finding, not a failure: the reply is still 200, with the verdict in ok.
    // Only a check that could not be carried out returns an error.
    body["ok"] = report->ok;
    body["chained_rows"] = report->chained_rows;
    body["legacy_rows"] = report->legacy_rows;
    // Null when the report names no broken entry, so the key is present in every report.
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
