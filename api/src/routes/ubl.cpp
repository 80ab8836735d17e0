// E-invoice routes: decode, guard, call the ubl module, encode.
//
// Access: both routes pass the company guard and need "report.export" in the company.

#include "vorandel/api/routes/ubl.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/ubl/ubl.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

struct UblQuery {
    std::optional<std::string> company_id;
    // Required by the decoder, so the 0 is only an initial value and never stands for a missing
    // id.
    std::int64_t id = 0;
    std::optional<std::string> order_reference;  // the buyer's purchase order
};
void describe_query(QueryDecoder& d, UblQuery& q) {
    d.optional("company_id", q.company_id).required("id", q.id).optional("order_reference", q.order_reference);
}

// Shared by download and preview, so both apply the same checks and build the same invoice. The
// pair holds the file name first and the XML second.
Result<std::pair<std::string, std::string>> invoice_of(AppState& state, const Request& request, const UblQuery& q) {
    auto company = ensure_company_access(state.pool, request.headers, q.company_id);
    if (!company) return fail(company.error());
    // The permission is checked in the company the guard returned, so the guard has to run first.
    // Nothing is built before both checks pass.
    if (auto allowed = require_company_permission(state, request.headers, *company, "report.export"); !allowed) {
        return fail(allowed.error());
    }
    return ubl::build_ubl_invoice(state.pool, *company, q.id, q.order_reference);
}

Result<Response> download_ubl_invoice(AppState& state, Request& request) {
    auto query = decode_query<UblQuery>(request);
    if (!query) return std::move(query.error());
    auto invoice = invoice_of(state, request, *query);
    if (!invoice) return fail(invoice.error());
    // Only the XML is moved out of the pair; the file name in first stays intact for the header
    // below.
    Response response = Response::text(200, std::move(invoice->second));
    response.set_header("Content-Type", "application/xml; charset=utf-8");
    response.set_header("Content-Disposition", "attachment; filename=\"" + invoice->first + "\"");
    return response;
}

Result<Response> preview_ubl_invoice(AppState& state, Request& request) {
    auto query = decode_query<UblQuery>(request);
    if (!query) return std::move(query.error());
    auto invoice = invoice_of(state, request, *query);
    if (!invoice) return fail(invoice.error());
    // Taken before the XML is moved into the body, because a moved-from string no longer has a
    // dependable length. It counts bytes, not characters: an "é" in UTF-8 adds 2.
    const std::size_t size = invoice->second.size();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["filename"] = invoice->first;
    body["xml"] = std::move(invoice->second);
    body["size_bytes"] = size;
    return Response::json(200, json_text(body));
}

}  // namespace

Router build_ubl_router() {
    Router r;
    r.get("/", download_ubl_invoice).get("/preview", preview_ubl_invoice);
    return r;
}

}  // namespace vorandel::api
