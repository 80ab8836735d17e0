/*
 * Serves the finished annual report as JSON or PDF and applies a legal form's template to a
 * company. The two report routes share one query record and pass the same arguments on, so the
 * same query asks for the same report in either format. Applying the template is a write and goes
 * through the write guard, although its input comes from the query string and not from a body.
 */
#include "vorandel/api/routes/annual_report_document.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/document.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

struct ApplyTemplateQuery {
    std::string legal_form;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, ApplyTemplateQuery& q) {
    d.required("legal_form", q.legal_form).optional("company_id", q.company_id);
}

// Fiscal_year is required here, so the 0 is just an initial value. The two flags stay optional in
// the record, and the handlers turn a missing one into false.
struct AnnualReportQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year = 0;
    std::optional<bool> post_result_destination;
    std::optional<bool> exclude_result_accounts;
};
void describe_query(QueryDecoder& d, AnnualReportQuery& q) {
    d.optional("company_id", q.company_id)
        .required("fiscal_year", q.fiscal_year)
        .optional("post_result_destination", q.post_result_destination)
        .optional("exclude_result_accounts", q.exclude_result_accounts);
}

}  // namespace

// The document from build_annual_report_data is sent without a wrapper, so its own top level is
// the top level of the reply.
Result<Response> generate_annual_report_route(AppState& state, Request& request) {
    auto query = decode_query<AnnualReportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto doc = annual_report::build_annual_report_data(*state.pool, *company, query->fiscal_year,
                                                       query->post_result_destination.value_or(false),
                                                       query->exclude_result_accounts.value_or(false));
    if (!doc) return std::unexpected(doc.error());
    return Response::json(200, json_text(*doc));
}

// Keep the arguments in step with generate_annual_report_route; a default changed in one handler
// alone would make the PDF and the JSON differ for the same query.
Result<Response> annual_report_pdf_route(AppState& state, Request& request) {
    auto query = decode_query<AnnualReportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto pdf = annual_report::render_annual_report_pdf(*state.pool, *company, query->fiscal_year,
                                                       query->post_result_destination.value_or(false),
                                                       query->exclude_result_accounts.value_or(false));
    if (!pdf) return std::unexpected(pdf.error());
    Response response;
    response.status = 200;
    // Moves the bytes out to avoid copying the whole PDF. The file_name read below is a separate
    // member and is still intact.
    response.body = std::move(pdf->bytes);
    response.set_header("Content-Type", "application/pdf");
    // With "inline" a browser can show the PDF in place, and the file name is what it suggests on
    // saving.
    response.set_header("Content-Disposition", "inline; filename=\"" + pdf->file_name + "\"");
    return response;
}

Result<Response> apply_annual_report_template_route(AppState& state, Request& request) {
    auto query = decode_query<ApplyTemplateQuery>(request);
    if (!query) return std::move(query.error());
    // The guard comes before the template is applied, so a refused caller leaves the company
    // unchanged.
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, "ledger.manage");
    if (!guarded) return std::unexpected(guarded.error());
    auto applied = annual_report::apply_annual_report_template(*state.pool, guarded->company, query->legal_form);
    if (!applied) return std::unexpected(applied.error());
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "applied";
    body["legal_form"] = query->legal_form;
    // The two counts come from the template call and tell the client what was added.
    body["sections_created"] = applied->sections_created;
    body["texts_created"] = applied->texts_created;
    return Response::json(200, json_text(body));
}

}  // namespace vorandel::api
