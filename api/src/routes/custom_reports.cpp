/*
 * Serves saved report definitions and the dashboard widgets built on them, leaving storage and
 * evaluation to the custom_reports service. The POST routes share one path: decode_guarded reads
 * the query and body, settles the company and checks the permission, and the handler then works
 * with the company it returns. The GET routes take their company from the query string and pass on
 * JSON text that the service has already built. A saved report is run by loading its configuration
 * and evaluating it; a preview evaluates the configuration sent in the body, so both answer in the
 * same shape.
 */
#include "vorandel/api/routes/custom_reports.hpp"

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/custom_reports/custom_reports.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

namespace cr = custom_reports;
// Checked by decode_guarded for each route that takes a body, including run and preview, which
// evaluate a report.
constexpr std::string_view kPermission = "report.custom";

struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

struct IdQuery {
    std::optional<std::string> company_id;
    std::string id;
};
void describe_query(QueryDecoder& d, IdQuery& q) { d.optional("company_id", q.company_id).required("id", q.id); }

// ids is one comma-separated value, split by load_dashboard_widget_data.
struct DashboardDataQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> ids;
};
void describe_query(QueryDecoder& d, DashboardDataQuery& q) {
    d.optional("company_id", q.company_id).optional("ids", q.ids);
}

// The company sits beside the report and not in it, because it is only a request until the guard
// has settled it.
struct CreatePayload {
    std::optional<std::string> company_id;
    cr::NewSavedReport report;
};
// Only name and config are required. A body with just those two becomes a private report of type
// ledger, with no chart and not pinned to the dashboard. The keys lie flat in the body, although
// they fill the nested report.
json::Status decode_record(json::Reader& r, CreatePayload& out) {
    auto& rep = out.report;
    return json::RecordDecoder(r, "CreatePayload")
        .optional("company_id", out.company_id)
        .required("name", rep.name)
        .optional("description", rep.description)
        .with_default("report_type", rep.report_type, std::string("ledger"))
        .with_default("visibility", rep.visibility, std::string("private"))
        .optional("owner_user_id", rep.owner_user_id)
        .required("config", rep.config)
        .with_default("chart_type", rep.chart_type, std::string("none"))
        .with_default("pinned_dashboard", rep.pinned_dashboard, false)
        .run();
}

// A partial change: apart from the id, each field may be left out. The decoder writes straight
// into the service's change record.
struct UpdatePayload {
    std::optional<std::string> company_id;
    cr::SavedReportChange change;
};
json::Status decode_record(json::Reader& r, UpdatePayload& out) {
    auto& c = out.change;
    return json::RecordDecoder(r, "UpdatePayload")
        .required("id", c.id)
        .optional("company_id", out.company_id)
        .optional("name", c.name)
        .custom("description", json::RecordDecoder::Rule::Optional,
                [&c](json::Reader& sub) {
                    // Runs when the body holds the key, so the flag records that a description was
                    // sent. The value alone could not tell a description left out from one sent to
                    // be emptied.
                    c.description_given = true;
                    // The reader must still consume the value, and its status is returned so that
                    // a wrong type fails the whole decode.
                    return json::decode_value(sub, c.description);
                })
        .optional("visibility", c.visibility)
        .optional("config", c.config)
        .optional("chart_type", c.chart_type)
        .optional("pinned_dashboard", c.pinned_dashboard)
        .run();
}

struct IdPayload {
    std::string id;
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, IdPayload& out) {
    return json::RecordDecoder(r, "IdPayload").required("id", out.id).optional("company_id", out.company_id).run();
}

// The dates belong to this one run and are optional; they are handed over when the configuration
// is loaded.
struct RunPayload {
    std::optional<std::string> company_id;
    std::string id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};
json::Status decode_record(json::Reader& r, RunPayload& out) {
    return json::RecordDecoder(r, "RunPayload")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .optional("date_from", out.date_from)
        .optional("date_to", out.date_to)
        .run();
}

// Carries a whole configuration in place of an id, so a report can be tried before it is saved.
struct PreviewPayload {
    std::optional<std::string> company_id;
    cr::ReportConfig config;
};
json::Status decode_record(json::Reader& r, PreviewPayload& out) {
    return json::RecordDecoder(r, "PreviewPayload")
        .optional("company_id", out.company_id)
        .required("config", out.config)
        .run();
}

// Takes JSON that is already text and moves it into the reply, so nothing is parsed or serialised
// again.
Response json_reply(std::string body) { return Response::json(200, std::move(body)); }

// A body-addressed request: the body's company, else the query's, goes to the company
// guard; the caller then needs "report.custom" there. Nothing else of the body is
// looked at before both have passed.
template <class Body>
struct Guarded {
    // The decoded body, whose own company_id is still only what the caller asked for.
    Body body;
    // The company the guard settled. Handlers must pass this one to the service, not the body's.
    std::string company;
};
// Body needs an optional company_id and a decode_record overload. The error type is a finished
// Response, not a CoreError, so handlers return g.error() as their value.
template <class Body>
std::expected<Guarded<Body>, Response> decode_guarded(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::unexpected(std::move(query.error()));
    auto body = decode_json_body<Body>(request);
    if (!body) return std::unexpected(std::move(body.error()));
    // Presence decides: with company a in the query and b in the body the guard sees b, and with
    // neither it gets an absent company.
    const auto requested = body->company_id ? body->company_id : query->company_id;
    auto guarded = ensure_company_write_access(state, request.headers, requested, kPermission);
    // The guard reports a CoreError, which must be turned into a Response here to fit this
    // function's error type.
    if (!guarded) return std::unexpected(core_error_into_response(guarded.error()));
    // The body is moved out last, after its company_id has been read for the guard.
    return Guarded<Body>{std::move(*body), guarded->company};
}

Result<Response> list_saved_reports(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // The service returns the complete JSON document, so there are no rows to map here.
    auto text = cr::list_saved_reports_json(*state.pool, query->company_id.value_or("default"));
    if (!text) return std::unexpected(text.error());
    return json_reply(std::move(*text));
}

Result<Response> get_saved_report(AppState& state, Request& request) {
    auto query = decode_query<IdQuery>(request);
    if (!query) return std::move(query.error());
    auto text = cr::get_saved_report_json(*state.pool, query->company_id.value_or("default"), query->id);
    if (!text) return std::unexpected(text.error());
    return json_reply(std::move(*text));
}

Result<Response> create_saved_report(AppState& state, Request& request) {
    auto g = decode_guarded<CreatePayload>(state, request);
    if (!g) return std::move(g.error());
    // The report is moved from the body, so g->body.report must not be read after this call.
    auto id = cr::create_saved_report(*state.pool, g->company, std::move(g->body.report));
    if (!id) return std::unexpected(id.error());
    return json_reply(R"({"id":")" + *id + R"(","status":"created"})");
}

Result<Response> update_saved_report(AppState& state, Request& request) {
    auto g = decode_guarded<UpdatePayload>(state, request);
    if (!g) return std::move(g.error());
    // Success carries no data, so the reply is a fixed text; a client that wants the new state has
    // to fetch it.
    if (auto done = cr::update_saved_report(*state.pool, g->company, g->body.change); !done) {
        return std::unexpected(done.error());
    }
    return json_reply(R"({"status":"updated"})");
}

Result<Response> delete_saved_report(AppState& state, Request& request) {
    auto g = decode_guarded<IdPayload>(state, request);
    if (!g) return std::move(g.error());
    if (auto done = cr::delete_saved_report(*state.pool, g->company, g->body.id); !done) {
        return std::unexpected(done.error());
    }
    return json_reply(R"({"status":"deleted"})");
}

Result<Response> run_saved_report(AppState& state, Request& request) {
    auto g = decode_guarded<RunPayload>(state, request);
    if (!g) return std::move(g.error());
    const auto& b = g->body;
    // The date range goes in at loading, so the configuration that comes back is the one to
    // evaluate and the dates are not needed again.
    auto config = cr::load_saved_report_config(*state.pool, g->company, b.id, b.date_from, b.date_to);
    if (!config) return std::unexpected(config.error());
    auto result = cr::evaluate_custom_report(*state.pool, g->company, *config);
    if (!result) return std::unexpected(result.error());
    return json_reply(cr::report_result_json(*result));
}

Result<Response> preview_report_config(AppState& state, Request& request) {
    auto g = decode_guarded<PreviewPayload>(state, request);
    if (!g) return std::move(g.error());
    // Skips the loading step and evaluates the body's configuration directly; from here on it
    // matches run_saved_report.
    auto result = cr::evaluate_custom_report(*state.pool, g->company, g->body.config);
    if (!result) return std::unexpected(result.error());
    return json_reply(cr::report_result_json(*result));
}

Result<Response> list_dashboard_widgets(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // nullopt means that no list of ids was given, which the service can tell apart from an empty
    // list.
    auto text = cr::dashboard_widgets_json(*state.pool, query->company_id.value_or("default"), std::nullopt);
    if (!text) return std::unexpected(text.error());
    return json_reply(std::move(*text));
}

Result<Response> load_dashboard_widget_data(AppState& state, Request& request) {
    auto query = decode_query<DashboardDataQuery>(request);
    if (!query) return std::move(query.error());
    std::vector<std::string> ids;
    // A view into the query's own string, so query must outlive the loop. A missing parameter
    // gives an empty view and the loop does not run.
    std::string_view rest = query->ids ? std::string_view(*query->ids) : std::string_view();
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // When no comma is left, find gives npos and substr takes all that remains, so the last id
        // needs no special case.
        const auto piece = trim_unicode_space(rest.substr(0, comma));
        // Blank pieces are dropped and duplicates kept, in the order given: "a, ,b,a" gives a, b,
        // a. The piece is copied into the vector as a string of its own.
        if (!piece.empty()) ids.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        // Steps past the comma. After a trailing comma, as in "a,", the rest is empty and the loop
        // ends without adding a blank id.
        rest.remove_prefix(comma + 1);
    }
    // Passes a list even when it is empty, unlike list_dashboard_widgets, which passes nullopt to
    // the same function.
    auto text = cr::dashboard_widgets_json(*state.pool, query->company_id.value_or("default"), ids);
    if (!text) return std::unexpected(text.error());
    return json_reply(std::move(*text));
}

}  // namespace

// Update and delete are POST routes because their id and company travel in the body, where
// decode_guarded expects them.
Router build_custom_reports_router() {
    Router router;
    router.get("/list", list_saved_reports);
    router.post("/create", create_saved_report);
    router.get("/get", get_saved_report);
    router.post("/update", update_saved_report);
    router.post("/delete", delete_saved_report);
    router.post("/run", run_saved_report);
    router.post("/preview", preview_report_config);
    router.get("/dashboard", list_dashboard_widgets);
    router.get("/dashboard-data", load_dashboard_widget_data);
    return router;
}

}  // namespace vorandel::api
