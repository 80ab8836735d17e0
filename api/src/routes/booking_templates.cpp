// Booking templates: list, get, save and delete, the proposals for a relation or a bank
// line, and the recurring run and the one-off booking of a template.

#include "vorandel/api/routes/booking_templates.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/recurring.hpp"
#include "vorandel/api/templates/booking_templates.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Saving, deleting and running templates all lead to bookings of the company.
constexpr std::string_view kTemplateWrite = "booking.create";

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// The map form of a query string: the last value of a repeated key counts.
std::optional<std::string> last_query_value(const Request& request, std::string_view name) {
    // The loop runs to the end on purpose: for name=a&name=b it returns b. A key that does not
    // occur gives an empty optional. Unlike decode_query this cannot fail, so the callers have no
    // decoding error to handle.
    std::optional<std::string> out;
    for (const auto& [key, value] : request.query) {
        if (key == name) out = value;
    }
    return out;
}

// The gate for every handler here that saves, deletes or books. The guard turns the requested,
// possibly absent, company into a definite one, and the right is then checked in that company;
// handlers must use the returned id for the write.
Result<std::string> guard_template_write(AppState& state, const Request& request,
                                         const std::optional<std::string>& requested) {
    auto company = ensure_company_access(state.pool, request.headers, requested);
    if (!company) return fail(company.error());
    if (auto allowed = require_company_permission(state, request, *company, kTemplateWrite); !allowed) {
        return fail(allowed.error());
    }
    return *company;
}

Result<Response> list_templates(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // Reading needs access to the company only. The booking right is asked for in
    // guard_template_write, which the reading handlers do not call.
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    auto list = list_booking_templates(*state.pool, *company);
    if (!list) return fail(list.error());
    return json_reply(*list);
}

Result<Response> get_template(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    const std::string id = query->id.value_or("");
    // Only a template of the guarded company is read.
    auto detail = fetch_booking_template(*state.pool, *company, id);
    if (!detail) return fail(detail.error());
    // The result has two layers: the outer one is a failed read, the inner one a read that found
    // nothing. As the lookup is bound to the guarded company, another company's template gives the
    // same answer as an unknown id.
    if (!*detail) return fail(CoreError::not_found("Template", id));
    return json_reply(**detail);
}

Result<Response> save_template(AppState& state, Request& request) {
    auto body = decode_json_body<BookingTemplate>(request);
    if (!body) return std::move(body.error());
    auto company = guard_template_write(state, request, body->company_id);
    if (!company) return fail(company.error());
    // The guarded company is passed beside the body, whose own company_id may be absent. The id in
    // the answer is the one this call returns, so a client should keep that one.
    auto id = save_booking_template(*state.pool, *company, *body);
    if (!id) return fail(id.error());
    Json reply = Json::object();
    reply["status"] = "created";
    reply["id"] = *id;
    return json_reply(reply);
}

Result<Response> delete_template(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guard_template_write(state, request, query->company_id);
    if (!company) return fail(company.error());
    const std::string id = query->id.value_or("");
    auto deleted = delete_booking_template(*state.pool, *company, id);
    if (!deleted) return fail(deleted.error());
    // A delete that ran but removed nothing is answered as not found, so repeating a successful
    // delete gives an error and not a second "deleted".
    if (!*deleted) return fail(CoreError::not_found("BookingTemplate", id));
    Json reply = Json::object();
    reply["status"] = "deleted";
    return json_reply(reply);
}

Result<Response> for_relation(AppState& state, Request& request) {
    auto company = ensure_company_access(state.pool, request.headers, last_query_value(request, "company_id"));
    if (!company) return fail(company.error());
    // The relation comes from the same lenient lookup as the company; a request without one is not
    // refused here but passed on with the fallback value.
    auto items = templates_for_relation(*state.pool, *company, last_query_value(request, "relation_id").value_or(""));
    if (!items) return fail(items.error());
    return json_reply(*items);
}

Result<Response> for_match(AppState& state, Request& request) {
    auto company = ensure_company_access(state.pool, request.headers, last_query_value(request, "company_id"));
    if (!company) return fail(company.error());
    // Both values stay optional, so the lookup can tell a missing IBAN or name from a given one
    // and may work with either.
    auto found = template_for_bank_line(*state.pool, *company, last_query_value(request, "iban"),
                                        last_query_value(request, "name"));
    if (!found) return fail(found.error());
    // A line without a matching template is no error here: whatever the lookup returned goes out
    // with status 200.
    return json_reply(*found);
}

Result<Response> run_recurring(AppState& state, Request& request) {
    auto body = decode_json_body<RunBody>(request);
    if (!body) return std::move(body.error());
    auto company = guard_template_write(state, request, body->company_id);
    if (!company) return fail(company.error());
    // The same run as the hourly recurring job: each booking lands together with the move
    // of its template's due date, so a date is never booked twice.
    // Every template is booked on its own; one that cannot be booked stays due and is named.
    auto run = run_due_recurring_templates(state, *company, local_today());
    // This covers a run that failed as a whole. Templates that could not be booked one by one do
    // not end up here but in run->failures, beside the items that were booked.
    if (!run) return fail(run.error());
    Json items = Json::array();
    for (const auto& r : run->items) items.push_back(to_json(r));
    // A run with nothing due also takes this branch and answers "ok" with count 0 and an empty
    // list.
    if (run->failures.empty()) {
        Json reply = Json::object();
        reply["status"] = "ok";
        reply["count"] = run->items.size();
        reply["items"] = std::move(items);
        return json_reply(reply);
    }
    // The answer is the first stuck template's error, naming it and its due date, with
    // what the run did book and every template that stays due.
    const auto& first = run->failures.front();
    // The status code comes from this error even though other templates may have been booked. With
    // three due and one stuck, the client gets an error answer with count 2, two items and one
    // entry in failed, so it must read the body before it tries again.
    Response response = core_error_into_response(first.error);
    // Parsed with exceptions off: text that is not JSON gives a discarded value, which is no
    // object, and the plain error answer is then returned unchanged.
    Json reply = Json::parse(response.body, nullptr, false);
    if (!reply.is_object()) return response;
    reply["template_id"] = first.template_id;
    reply["next_run_date"] = first.next_run_date;
    reply["count"] = run->items.size();
    reply["items"] = std::move(items);
    Json failed = Json::array();
    for (const auto& f : run->failures) failed.push_back(to_json(f));
    reply["failed"] = std::move(failed);
    // Only the body is replaced, so the status and headers made for the error stay in force.
    response.body = json_text(reply);
    return response;
}

Result<Response> run_one_template(AppState& state, Request& request) {
    auto body = decode_json_body<RunOneBody>(request);
    if (!body) return std::move(body.error());
    auto company = guard_template_write(state, request, body->company_id);
    if (!company) return fail(company.error());
    auto source = fetch_template_booking_source(*state.pool, *company, body->id);
    if (!source) return fail(source.error());
    // Stops before any booking when the guarded company has no template with this id.
    if (!*source) return fail(CoreError::not_found("BookingTemplate", body->id));
    // Booked with today's local date. The template's due date plays no part in this call, so a
    // template can be booked this way whether or not it is due.
    auto booked = book_template_lines(state, *company, body->id, (*source)->journal_id, (*source)->lines, local_today());
    if (!booked) return fail(booked.error());
    Json reply = Json::object();
    reply["status"] = "created";
    reply["transaction_id"] = *booked;
    return json_reply(reply);
}

}  // namespace

// The single-template routes use fixed paths: /get and /delete take the id from the query,
// /run-one takes it from the body.
Router build_booking_templates_router() {
    Router router;
    router.get("/", list_templates);
    router.post("/", save_template);
    router.get("/get", get_template);
    router.get("/for-relation", for_relation);
    router.get("/for-match", for_match);
    router.del("/delete", delete_template);
    router.post("/run-recurring", run_recurring);
    router.post("/run-one", run_one_template);
    return router;
}

}  // namespace vorandel::api
