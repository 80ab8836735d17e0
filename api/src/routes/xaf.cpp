// Audit-file routes: decode, guard, call the xaf module, encode.
//
// Access: the import needs the company guard and "booking.create" in the company; a
// company that does not exist yet may be named only by a system-wide administrator. The
// export passes the company guard. The preview reads nothing of the store and relies on
// the authentication layer. Each route has its own rate-limit budget per client.

#include "vorandel/api/routes/xaf.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

using Json = nlohmann::ordered_json;

struct XafExportQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> year;
};
// Ties the query parameter names to the fields for decode_query<XafExportQuery>. Both are
// optional, so leaving them out is not a decoding error; the handler decides what absence means.
void describe_query(QueryDecoder& d, XafExportQuery& q) { d.optional("company_id", q.company_id).optional("year", q.year); }

struct XafImportQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> opening_balance_mode;
};
// The mode is taken as free text and not checked here; import_audit_file hands it on as received.
void describe_query(QueryDecoder& d, XafImportQuery& q) {
    d.optional("company_id", q.company_id).optional("opening_balance_mode", q.opening_balance_mode);
}

// check_and_record returns true when the client is over its budget, and the same call also records
// the attempt, so it must run exactly once per request. Without a configured limiter nothing is
// limited. The operation name keeps the budgets apart: previews do not use up imports.
Result<void> rate_limit(AppState& state, const Request& request, std::string_view operation) {
    if (state.action_limiter && state.action_limiter->check_and_record(client_rate_limit_key(request.headers), operation)) {
        return fail(CoreError::rate_limited("error.xaf.rate_limited"));
    }
    return {};
}

// Sent both when the whole form is too big and when the file inside it is, so a client sees one
// answer for either limit.
Response too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

// The upload of a multipart request: size and form checked, all parts joined (a file of
// one part is read where the listener put it).
std::expected<xaf::AuditFileUpload, Response> upload_of(const Request& request) {
    // The result may refer to bytes inside the request body instead of copying them, so the
    // request has to outlive the upload. The handlers meet this by using the upload only while
    // they hold the request.
    const std::string_view body = request.body_view();
    // The whole form is measured before it is parsed, so an oversized body costs no multipart
    // work. The form limit covers boundaries and part headers as well, which is why the file alone
    // is measured again after parsing.
    if (body.size() > xaf::kMaxUploadFormBytes) return std::unexpected(too_large());
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return std::unexpected(Response::text(400, std::string(kInvalidBoundary)));
    auto upload = xaf::read_audit_file_upload(*boundary, body);
    // This function's error type is a Response, so the core error is converted here and callers
    // can return it as it stands.
    if (!upload) return std::unexpected(core_error_into_response(upload.error()));
    if (upload->bytes().size() > xaf::kMaxUploadBytes) return std::unexpected(too_large());
    return std::move(*upload);
}

// Characters outside A-Z a-z 0-9 . _ - become "_".
std::string safe_file_name(std::string_view name) {
    // The result goes inside a quoted header value, where a quote or line break would end the name
    // or the header early. The check works on bytes: "acme b.v." becomes "acme_b.v.", and a letter
    // that takes two bytes in UTF-8 becomes "__".
    std::string out(name);
    for (char& c : out) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

// The query is decoded before the limiter runs, so a malformed request does not use up the budget.
// The limiter runs before the company guard, so refused attempts do count.
Result<Response> export_audit_file(AppState& state, Request& request) {
    auto query = decode_query<XafExportQuery>(request);
    if (!query) return std::move(query.error());
    if (auto limited = rate_limit(state, request, "xaf_export"); !limited) return fail(limited.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    const std::int32_t year = query->year.value_or(2025);
    auto file = xaf::build_xaf_export(state.pool, *company, year);
    if (!file) return fail(file.error());
    // The listener sends the file in parts and removes it.
    Response response = Response::empty(200);
    // Ownership of the file passes to the response, and file must not be used afterwards. Building
    // it is the last step that can return an error, so no later error return can leave a finished
    // file behind.
    response.body_file = std::move(*file);
    response.set_header("Content-Type", "application/xml; charset=utf-8");
    response.set_header("Content-Disposition", "attachment; filename=\"" + safe_file_name(*company) + "_" +
                                                   std::to_string(year) + ".xaf\"");
    return response;
}

// The steps run from cheap to costly: query, rate limit, access, upload, parsing, and last the
// write to the store. An error at any step returns at once, so a file that cannot be parsed never
// reaches import_parsed_audit_file.
Result<Response> import_audit_file(AppState& state, Request& request) {
    auto query = decode_query<XafImportQuery>(request);
    if (!query) return std::move(query.error());
    if (auto limited = rate_limit(state, request, "xaf_import"); !limited) return fail(limited.error());
    // Yields the settled company together with the user, who may be absent. Everything below uses
    // guarded->company and not the id from the query.
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, "booking.create");
    if (!guarded) return fail(guarded.error());
    auto exists = xaf::company_exists(state.pool, guarded->company);
    if (!exists) return fail(exists.error());
    // Applies only when the company is not there yet, since the import may then bring it into
    // being. Single-user mode passes; otherwise there must be a known user who is an
    // administrator, so a request without a user is refused. The answer is the same key as for a
    // company out of reach.
    if (!*exists && !state.single_user && !(guarded->user && user_is_admin(state.pool, *guarded->user))) {
        return fail(CoreError::access_denied("error.access_denied.company"));
    }
    auto bytes = upload_of(request);
    if (!bytes) return std::move(bytes.error());
    auto parsed = audit::parse_audit_file(bytes->bytes());
    if (!parsed) return fail(parsed.error());
    // Without a mode in the query the import runs as "keep_existing". The mode reported in the
    // reply comes from the result, so a client should read it there.
    auto done = xaf::import_parsed_audit_file(state.pool, guarded->company,
                                              query->opening_balance_mode.value_or("keep_existing"), *parsed);
    if (!done) return fail(done.error());
    Json body = Json::object();
    // A file whose every booking the company holds already stores nothing, and says so.
    body["status"] = done->already_imported ? "already_imported" : "imported";
    body["company_id"] = done->company_id;
    body["name"] = done->name;
    body["fiscal_year"] = done->fiscal_year;
    body["opening_balance_mode_applied"] = done->mode_applied;
    body["opening_balance_overlap_detected"] = done->overlap;
    body["opening_balance_rows_skipped"] = done->opening_rows_skipped;
    body["relations"] = done->relations;
    body["ledger_accounts"] = done->ledger_accounts;
    body["vat_codes"] = done->vat_codes;
    body["journals"] = done->journals;
    body["transactions"] = done->transactions;
    body["transactions_already_present"] = done->transactions_already_present;
    body["transaction_lines"] = done->transaction_lines;
    body["total_debit"] = done->total_debit;
    body["total_credit"] = done->total_credit;
    return Response::json(200, json_text(body));
}

// Uses the same upload checks and parser as the import, so a file refused by either of them is
// refused here too, before anything is stored. No company is named or looked up.
Result<Response> peek_audit_file(AppState& state, Request& request) {
    if (auto limited = rate_limit(state, request, "xaf_peek"); !limited) return fail(limited.error());
    auto bytes = upload_of(request);
    if (!bytes) return std::move(bytes.error());
    auto parsed = audit::parse_audit_file(bytes->bytes());
    if (!parsed) return fail(parsed.error());
    Json body = Json::object();
    body["fiscal_year"] = parsed->header.fiscalYear;
    body["company_name"] = parsed->company_name;
    body["start_date"] = parsed->header.startDate;
    body["end_date"] = parsed->header.endDate;
    // These counts are sizes of the parsed lists, so they describe the file and not what an import
    // would add; bookings the company already holds are counted too.
    body["transactions"] = parsed->transactions.size();
    body["ledger_accounts"] = parsed->accounts.size();
    body["relations"] = parsed->relations.size();
    return Response::json(200, json_text(body));
}

}  // namespace

// Paths are relative to wherever the router is mounted. Import and preview are POST because they
// carry a file; export is GET and takes its input from the query.
Router build_xaf_router() {
    Router r;
    r.post("/import", import_audit_file).post("/peek", peek_audit_file).get("/export", export_audit_file);
    return r;
}

}  // namespace vorandel::api
