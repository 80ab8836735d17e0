// Import routes: decode, guard, call the exports module's CSV import, encode.
//
// Access: every upload passes the company guard; relations need "relations.manage" and
// VAT codes "ledger.manage" in the company; the installation-wide currencies and exchange
// rates need "admin.settings" system-wide. Uploads above 25 MiB are refused with 413.

#include "vorandel/api/routes/imports.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/exports/csv.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

using Json = nlohmann::ordered_json;

// Shared by all four uploads. Both fields may be left out: company_id goes to the guard as given,
// and a missing dry_run counts as false, so the import is then a real one.
struct CsvImportQuery {
    std::optional<std::string> company_id;
    std::optional<bool> dry_run;
};
void describe_query(QueryDecoder& d, CsvImportQuery& q) {
    d.optional("company_id", q.company_id).optional("dry_run", q.dry_run);
}

// The rows of the part named "file", or the reply that refuses the upload.
std::expected<exports::CsvRows, Response> read_csv_upload(const Request& request) {
    // Checked before any parsing, so an oversized body costs no multipart work; a body of exactly
    // kMaxCsvUploadBytes still passes.
    if (request.body.size() > exports::kMaxCsvUploadBytes) {
        return std::unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    }
    // A missing header is passed on as an empty string, so it needs no branch of its own here.
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return std::unexpected(Response::text(400, std::string(kInvalidBoundary)));
    auto parts = parse_multipart_views(request.body, *boundary);
    if (!parts) {
        return std::unexpected(core_error_into_response(CoreError::validation("multipart: " + parts.error())));
    }
    // The first part named "file" decides the result, and later parts of that name are ignored. An
    // upload without one falls through to the validation error below.
    for (const auto& part : *parts) {
        if (part.name == "file") return exports::csv_rows_of_upload(part.data);
    }
    return std::unexpected(core_error_into_response(CoreError::validation("error.no_csv_uploaded")));
}

// Builds the handler for one import kind. `which` is captured by value because the lambda outlives
// this call. The permission is settled before the upload is read, so no CSV is parsed for a caller
// who may not import it.
Handler csv_import(exports::CsvImport which) {
    return [which](AppState& state, Request& request) -> Result<Response> {
        auto query = decode_query<CsvImportQuery>(request);
        // query.error() is already a finished Response and is returned as the handler's value,
        // like rows.error() below; fail() carries errors that still have to become a reply.
        if (!query) return std::move(query.error());
        auto company = ensure_company_access(state.pool, request.headers, query->company_id);
        if (!company) return fail(company.error());
        // Starts as success, so the default branch below writes to it only when the permission is
        // refused.
        Result<void> allowed;
        switch (which) {
            case exports::CsvImport::Relations:
                allowed = require_company_permission(state, request, *company, "relations.manage");
                break;
            case exports::CsvImport::VatCodes:
                allowed = require_company_permission(state, request, *company, "ledger.manage");
                break;
            // Exchange rates and currencies land here. A new CsvImport kind without its own case
            // would also need admin.settings.
            default: {
                auto user = require_global_permission(state, request, "admin.settings");
                if (!user) allowed = fail(user.error());
            }
        }
        if (!allowed) return fail(allowed.error());
        auto rows = read_csv_upload(request);
        if (!rows) return std::move(rows.error());
        auto result = exports::run_csv_import(state.pool, which, *company, *rows, query->dry_run.value_or(false));
        if (!result) return fail(result.error());
        Json errors = Json::array();
        // Row errors travel inside a 200 reply next to the counts; only a failure of the whole
        // import takes the error return above.
        for (const auto& e : result->errors) errors.push_back(Json{{"row", e.row}, {"message", e.message}});
        Json body = Json::object();
        body["imported"] = result->imported;
        body["skipped"] = result->skipped;
        body["errors"] = std::move(errors);
        body["dry_run"] = result->dry_run;
        return Response::json(200, json_text(body));
    };
}

}  // namespace

Router build_imports_router() {
    using exports::CsvImport;
    Router r;
    r.post("/csv/relations", csv_import(CsvImport::Relations))
        .post("/csv/vat-codes", csv_import(CsvImport::VatCodes))
        .post("/csv/exchange-rates", csv_import(CsvImport::ExchangeRates))
        .post("/csv/currencies", csv_import(CsvImport::Currencies));
    return r;
}

}  // namespace vorandel::api
