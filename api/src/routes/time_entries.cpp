/*
 * Answers the requests that record, list, total and delete the minutes booked on a company's work.
 * A handler decodes its input, lets the company guard settle the company, calls the collaboration
 * layer for the database work and builds the JSON reply. Create and delete go through
 * write_company, which asks for a permission on top of the guard; the two reads stop at the guard.
 * The totals of both reads are added up here row by row, and one sum that does not fit fails the
 * whole request.
 */
#include "vorandel/api/routes/time_entries.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/collaboration/route_support.hpp"
#include "vorandel/api/collaboration/time_entries.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

namespace collab = collaboration;

// Recording and removing time changes the practice's records of a client.
constexpr std::string_view kWriteKey = "booking.review";

// Action and minutes must be present; the decoder settles presence and type only. The action is
// not compared here with the recommended ones that the list route sends.
struct CreateEntryBody {
    std::optional<std::string> company_id;
    std::string action;
    std::int64_t minutes = 0;
    std::optional<std::string> note;
    std::optional<std::string> entry_date;
};
json::Status decode_record(json::Reader& r, CreateEntryBody& out) {
    return json::RecordDecoder(r, "CreateEntryBody")
        .optional("company_id", out.company_id)
        .required("action", out.action)
        .required("minutes", out.minutes)
        .optional("note", out.note)
        .optional("entry_date", out.entry_date)
        .run();
}

// Shared by the list and the summary. The summary passes on only the company and the two dates, so
// action and limit have no effect there.
struct TimeEntriesQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> action;
    std::optional<std::int64_t> limit;
};
void describe_query(QueryDecoder& d, TimeEntriesQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("from", q.from)
        .optional("to", q.to)
        .optional("action", q.action)
        .optional("limit", q.limit);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }
// An absent value is sent as null and not left out, so a reply has the same fields for every row.
OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Signed overflow is undefined in C++, so the sum is made by the GCC and Clang builtin, which
// returns true when the result does not fit. 90 + 30 gives 120; the largest 64-bit value plus 1
// gives the error.
Result<std::int64_t> checked_total(std::int64_t total, std::int64_t add) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(total, add, &out)) return fail(CoreError::validation("error.time_entry.total_overflow"));
    return out;
}

// The guard has to come first, since the permission is asked for the company it settles on. That
// company is also what is returned, so callers must use the result and not the id from the
// request.
Result<std::string> write_company(AppState& state, const Request& request, const std::optional<std::string>& company) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    if (auto allowed = require_company_permission(state, request, *guarded, kWriteKey); !allowed) {
        return fail(std::move(allowed.error()));
    }
    return guarded;
}

Result<Response> create_time_entry(AppState& state, Request& request) {
    auto body = decode_json_body<CreateEntryBody>(request);
    if (!body) return std::move(body.error());
    auto company = write_company(state, request, body->company_id);
    if (!company) return fail(std::move(company.error()));
    collab::NewTimeEntry entry;
    entry.company_id = *company;
    // Taken from the session and not from the body, so a caller cannot record time under someone
    // else's name.
    entry.user_id = current_session_user_id(state.pool, request.headers);
    entry.action = body->action;
    entry.minutes = body->minutes;
    entry.note = body->note;
    entry.entry_date = body->entry_date;
    auto created = collab::create_time_entry(*state.pool, entry);
    if (!created) return fail(std::move(created.error()));
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "created";
    // Id, action and entry date are repeated as the create call returned them; company and minutes
    // are the values that were passed in.
    reply["id"] = created->id;
    reply["company_id"] = *company;
    reply["action"] = created->action;
    reply["minutes"] = body->minutes;
    reply["entry_date"] = created->entry_date;
    return json_reply(reply);
}

Result<Response> list_time_entries(AppState& state, Request& request) {
    auto query = decode_query<TimeEntriesQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(std::move(company.error()));
    // Filled by position: from, to, action, limit. Three of the four have the same type, so two of
    // them swapped would still compile and filter wrongly.
    collab::TimeEntryFilter filter{query->from, query->to, query->action, query->limit};
    auto rows = collab::list_time_entries(*state.pool, *company, filter);
    if (!rows) return fail(std::move(rows.error()));
    OrderedJson items = OrderedJson::array();
    std::int64_t total = 0;
    for (const auto& r : *rows) {
        OrderedJson item = OrderedJson::object();
        item["id"] = r.id;
        item["company_id"] = r.company_id;
        item["user_id"] = text_or_null(r.user_id);
        item["user_name"] = text_or_null(r.user_name);
        item["action"] = r.action;
        item["minutes"] = r.minutes;
        item["note"] = text_or_null(r.note);
        item["entry_date"] = r.entry_date;
        item["created_at"] = r.created_at;
        items.push_back(std::move(item));
        // Adds up just the rows in this answer, so a filter or a limit that leaves rows out also
        // lowers the total.
        auto sum = checked_total(total, r.minutes);
        if (!sum) return fail(std::move(sum.error()));
        total = *sum;
    }
    // Sent with every list, also when there are no entries yet.
    OrderedJson actions = OrderedJson::array();
    for (const auto a : collab::TIME_ENTRY_ACTIONS) actions.push_back(std::string(a));
    OrderedJson reply = OrderedJson::object();
    reply["items"] = std::move(items);
    reply["total_minutes"] = total;
    reply["company_id"] = *company;
    reply["recommended_actions"] = std::move(actions);
    return json_reply(reply);
}

Result<Response> summarize_time_entries(AppState& state, Request& request) {
    auto query = decode_query<TimeEntriesQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(std::move(company.error()));
    auto rows = collab::summarize_time_entries(*state.pool, *company, query->from, query->to);
    if (!rows) return fail(std::move(rows.error()));
    OrderedJson by_action = OrderedJson::array();
    std::int64_t total = 0;
    for (const auto& r : *rows) {
        OrderedJson item = OrderedJson::object();
        item["action"] = r.action;
        item["minutes"] = r.minutes;
        item["entries"] = r.entries;
        by_action.push_back(std::move(item));
        // The rows are already sums per action, but their total can still overflow, hence the same
        // check. A period without entries gives 0 and an empty array.
        auto sum = checked_total(total, r.minutes);
        if (!sum) return fail(std::move(sum.error()));
        total = *sum;
    }
    OrderedJson reply = OrderedJson::object();
    reply["company_id"] = *company;
    reply["from"] = text_or_null(query->from);
    reply["to"] = text_or_null(query->to);
    reply["total_minutes"] = total;
    reply["by_action"] = std::move(by_action);
    return json_reply(reply);
}

Result<Response> delete_time_entry(AppState& state, Request& request) {
    auto id = collab::path_i64(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // The company comes from the query string, as this route reads no body.
    auto company = write_company(state, request, query->company_id);
    if (!company) return fail(std::move(company.error()));
    // The id goes along with the settled company, so the permission that was checked and the entry
    // to delete concern the same company.
    if (auto deleted = collab::delete_time_entry(*state.pool, *company, *id); !deleted) {
        return fail(std::move(deleted.error()));
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "deleted";
    reply["id"] = *id;
    return json_reply(reply);
}

}  // namespace

Router build_time_entries_router() {
    Router router;
    router.get("/", list_time_entries);
    router.post("/", create_time_entry);
    router.get("/summary", summarize_time_entries);
    // The {id} segment is what collab::path_i64 reads in the handler. It is bound to DELETE only,
    // so it does not compete with GET /summary.
    router.del("/{id}", delete_time_entry);
    return router;
}

}  // namespace vorandel::api
