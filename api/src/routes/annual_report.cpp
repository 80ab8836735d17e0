/*
 * Handles the report's texts, multi-year overview and configuration transfer, and builds the
 * router for the whole annual report, including handlers declared in other headers. The handlers
 * here decode the request, let a company guard settle the company, call into annual_report with
 * that company, and write ordered JSON. Reading uses ensure_company_access, while the two writing
 * handlers use ensure_company_write_access with a permission key. Decoding errors are ready
 * responses returned as values; guard and ledger errors go back as unexpected.
 */
#include "vorandel/api/routes/annual_report.hpp"
#include "vorandel/api/routes/annual_report_document.hpp"
#include "vorandel/api/routes/fixed_assets.hpp"
#include "vorandel/api/routes/report_sections.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Required for saving a text and for importing a configuration, the two writes handled here.
constexpr std::string_view kManageKey = "ledger.manage";

// The decoder checks that legal_form is there, and the handler checks that it is a known one.
struct TextDefaultsQuery {
    std::string legal_form;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, TextDefaultsQuery& q) {
    d.required("legal_form", q.legal_form).optional("company_id", q.company_id);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

Result<Response> get_annual_report_texts(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto texts = annual_report::list_texts(*state.pool, *company);
    if (!texts) return std::unexpected(texts.error());
    OrderedJson body = OrderedJson::object();
    // Turns the list into one object keyed by text key, in the order the list came. If a key came
    // twice, the later value would replace the earlier one. A company without texts gets {}.
    for (const auto& [key, value] : *texts) body[key] = value;
    return json_reply(body);
}

// The company comes from the body alone; the query string is not read on this route.
Result<Response> upsert_annual_report_text(AppState& state, Request& request) {
    auto body = decode_json_body<UpsertTextBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    if (auto saved = annual_report::upsert_text(*state.pool, guarded->company, body->key, body->value); !saved) {
        return std::unexpected(saved.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "saved";
    reply["key"] = body->key;
    return json_reply(reply);
}

// The defaults depend on the legal form and not on the company, but access is still checked, and
// checked first: a caller refused by the guard gets that error even when legal_form is wrong too.
Result<Response> get_annual_report_text_defaults(AppState& state, Request& request) {
    auto query = decode_query<TextDefaultsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    if (!annual_report::is_valid_legal_form(query->legal_form)) {
        return std::unexpected(CoreError::validation("Invalid legal_form '" + query->legal_form + "'"));
    }
    OrderedJson body = OrderedJson::object();
    // Looping over the data member directly keeps a template returned by value alive for the whole
    // loop. Reaching the texts through a getter on that temporary would not, under the rules
    // before C++23.
    for (const auto& [key, value] : annual_report::build_default_annual_report_template(query->legal_form).texts) {
        body[key] = value;
    }
    return json_reply(body);
}

// Keeps the order of the input, so position i in the array belongs to the same year as position i
// in values. Amounts are written through amount_text and not as JSON numbers.
OrderedJson amounts(const std::vector<Decimal>& values) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : values) out.push_back(annual_report::amount_text(v));
    return out;
}

Result<Response> get_multi_year_overview(AppState& state, Request& request) {
    auto query = decode_query<MultiYearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Without fiscal_year the run ends at the current year in UTC, which near New Year can differ
    // from the local one: at 00:30 on 1 January in a UTC+1 zone it is still the old year. The cast
    // is needed because a chrono year converts to int only explicitly.
    const std::int32_t last_year = query->fiscal_year.value_or(static_cast<int>(today_utc().year()));
    // Five years are asked for by default, so fiscal_year 2024 without years calls
    // multi_year_run(2024, 5).
    const auto years = annual_report::multi_year_run(last_year, query->years.value_or(5));
    auto overview = annual_report::multi_year_overview(*state.pool, *company, years);
    if (!overview) return std::unexpected(overview.error());
    OrderedJson body = OrderedJson::object();
    body["fiscal_years"] = overview->fiscal_years;
    // The reply nests parents, then their sections, then amounts per year. Finished children are
    // moved into their parent, so g and s must not be read after the push.
    OrderedJson parents = OrderedJson::array();
    for (const auto& group : overview->parents) {
        OrderedJson g = OrderedJson::object();
        g["parent"] = group.parent;
        g["label"] = group.label;
        OrderedJson sections = OrderedJson::array();
        for (const auto& section : group.sections) {
            OrderedJson s = OrderedJson::object();
            s["label"] = section.label;
            s["values"] = amounts(section.values);
            sections.push_back(std::move(s));
        }
        g["sections"] = std::move(sections);
        g["totals_per_year"] = amounts(group.totals_per_year);
        parents.push_back(std::move(g));
    }
    body["parents"] = std::move(parents);
    return json_reply(body);
}

Result<Response> export_annual_report_config(AppState& state, Request& request) {
    auto query = decode_query<ConfigExportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The exported document is sent as it is, without a wrapper. It is the company settled by the
    // guard that gets exported.
    auto document = annual_report::export_config(*state.pool, *company, query->include_global_rules);
    if (!document) return std::unexpected(document.error());
    return json_reply(*document);
}

Result<Response> import_annual_report_config(AppState& state, Request& request) {
    auto body = decode_json_body<ConfigImportBody>(request);
    if (!body) return std::move(body.error());
    // The company written: the body's, else the document's source, else "default"; the
    // guard settles it and only that company is written.
    std::optional<std::string> requested = body->company_id;
    // A source_company_id that is not a string is passed over and not rejected. With no company_id
    // in the body, {"source_company_id": "a"} requests "a", while {"source_company_id": 12} leaves
    // requested empty.
    if (!requested && body->data.is_object()) {
        const auto source = body->data.find("source_company_id");
        if (source != body->data.end() && source->is_string()) requested = source->get<std::string>();
    }
    // The document can suggest a company but gives no right to it: the suggestion passes the same
    // guard as a company_id in the body.
    auto guarded = ensure_company_write_access(state, request.headers, requested, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());

    // Lacking the admin permission does not fail the import. The check's result just becomes a
    // flag, and the company's own configuration is still imported.
    annual_report::ImportOptions options;
    options.company_id = guarded->company;
    // An exact, case-sensitive comparison; another mode text leaves replace false.
    options.replace = body->mode == "replace";
    // Global rules hold for every company: only a system-wide settings administrator adds them.
    options.write_global_rules = require_global_permission(state, request.headers, "admin.settings").has_value();
    if (auto imported = annual_report::import_config(*state.pool, body->data, options); !imported) {
        return std::unexpected(imported.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "imported";
    // Tells the client which company was written, which can differ from the document's source when
    // the body named one itself.
    reply["target_company_id"] = guarded->company;
    reply["mode"] = body->mode;
    return json_reply(reply);
}

}  // namespace

// Has the signature of a route handler. The 404 is returned as a value, so it goes out with an
// empty body and does not become a core error.
Result<Response> not_yet_available(AppState& /*state*/, Request& /*request*/) { return Response::empty(404); }

// Builds the route table in one chain, which works because the calls return the router. PUT is
// used for updates and DELETE for removals, on paths of their own ending in /update and /delete. A
// handler from another source file must be declared in an included header and defined outside an
// anonymous namespace, or it cannot be linked here.
Router build_annual_report_router() {
    Router r;
    r.get("/sections", list_report_sections)
        .post("/sections", create_report_section)
        .put("/sections/update", update_report_section)
        .del("/sections/delete", delete_report_section)
        .post("/sections/reorder", reorder_report_sections)
        .get("/sections/accounts", list_section_accounts)
        .post("/sections/accounts", add_section_account)
        .del("/sections/accounts/delete", remove_section_account)
        .post("/sections/accounts/bulk", apply_bulk_mappings)
        .get("/suggest-mappings", suggest_mappings)
        .get("/reclassify-suggestions", reclassify_suggestions)
        .post("/auto-assign-mappings", auto_assign_mappings)
        .get("/texts", get_annual_report_texts)
        .post("/texts", upsert_annual_report_text)
        .get("/text-defaults", get_annual_report_text_defaults)
        .get("/stakeholders", list_stakeholders_route)
        .post("/stakeholders", create_stakeholder_route)
        .put("/stakeholders/update", update_stakeholder_route)
        .del("/stakeholders/delete", delete_stakeholder_route)
        .get("/profit-shares", list_profit_shares_route)
        .post("/profit-shares", save_profit_share_route)
        .del("/profit-shares/delete", delete_profit_share_route)
        .get("/capital-mutations", capital_mutations_route)
        .post("/capital-mutations/book-correction", book_capital_correction_route)
        .post("/capital-mutations/book-voorraadmutation", book_voorraad_mutation_route)
        .get("/fixed-assets", list_fixed_assets_route)
        .post("/fixed-assets", create_fixed_asset_route)
        .put("/fixed-assets/update", update_fixed_asset_route)
        .del("/fixed-assets/delete", delete_fixed_asset_route)
        .post("/fixed-assets/calculate-depreciation", calculate_depreciation_route)
        .post("/fixed-assets/post-depreciation", post_depreciation_route)
        .get("/fixed-assets/kia", investment_deduction_route)
        .post("/apply-template", apply_annual_report_template_route)
        .get("/config/export", export_annual_report_config)
        .post("/config/import", import_annual_report_config)
        .get("/generate", generate_annual_report_route)
        .get("/pdf", annual_report_pdf_route)
        .get("/multi-year", get_multi_year_overview);
    return r;
}

}  // namespace vorandel::api
