/*
 * Serves the question thread attached to a transaction: reading it, posting to it, resolving and
 * reopening it, and listing a company's threads. Each handler parses its input, has the company
 * guard settle the company, and runs further checks before the collaboration functions read or
 * write. Reading and posting ask question_access_allowed; resolving and reopening go through
 * resolver, which demands an accountant. Results are copied key by key into ordered JSON, so the
 * keys leave in the order they are set here.
 */
#include "vorandel/api/routes/questions.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/collaboration/questions.hpp"
#include "vorandel/api/collaboration/route_support.hpp"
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

struct PostMessageBody {
    std::optional<std::string> company_id;
    std::string body;
};
json::Status decode_record(json::Reader& r, PostMessageBody& out) {
    return json::RecordDecoder(r, "PostMessageBody")
        .optional("company_id", out.company_id)
        .required("body", out.body)
        .run();
}

// The status is kept as plain text; list_threads fills in a missing one.
struct QuestionThreadsQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> status;
};
void describe_query(QueryDecoder& d, QuestionThreadsQuery& q) {
    d.optional("company_id", q.company_id).optional("status", q.status);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// Each branch is wrapped so the conditional has one type. Absent text is sent as null and the key
// stays in the reply.
OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

CoreError access_refused() { return CoreError::access_denied("error.permission_denied"); }

// Resolving and reopening: the guarded company and the session user, who must be an
// accountant and may tick off bookings in that company (`booking.review`).
struct Resolver {
    std::string company;
    std::string user;
};
// Runs four checks in order and returns the first failure: company access, a session user, the
// accountant role, then the permission. The later checks depend on the earlier ones, since the
// role is looked up for the session user and the permission for the company the guard returned.
Result<Resolver> resolver(AppState& state, const Request& request, const std::optional<std::string>& company) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return fail(std::move(guarded.error()));
    auto user = current_session_user_id(state.pool, request.headers);
    if (!user) return fail(CoreError::auth_failed("error.unauthorized"));
    // The role comes before the permission, so a user who is not an accountant gets the message
    // about clients even when holding booking.review.
    if (collab::question_author_role(state.pool, *user) != "accountant") {
        return fail(CoreError::access_denied("error.question.client_cannot_resolve"));
    }
    if (auto allowed = require_company_permission(state, request, *guarded, "booking.review"); !allowed) {
        return fail(std::move(allowed.error()));
    }
    // The two results are moved out here because nothing reads them afterwards.
    return Resolver{std::move(*guarded), std::move(*user)};
}

Result<Response> list_transaction_questions(AppState& state, Request& request) {
    auto id = collab::path_i64(request);
    // A bad id comes back as a ready response, so it is returned as the value and not through
    // fail.
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(std::move(company.error()));
    // The last argument is false in the two reading handlers and true when posting.
    if (!collab::question_access_allowed(state, request.headers, *company, false)) return fail(access_refused());
    auto thread = collab::load_question_thread(*state.pool, *company, *id);
    if (!thread) return fail(std::move(thread.error()));

    OrderedJson messages = OrderedJson::array();
    for (const auto& m : thread->messages) {
        OrderedJson item = OrderedJson::object();
        item["id"] = m.id;
        item["author_user_id"] = m.author_user_id;
        item["author_display_name"] = m.author_display_name;
        item["author_role"] = m.author_role;
        item["body"] = m.body;
        item["created_at"] = m.created_at;
        messages.push_back(std::move(item));
    }
    OrderedJson state_json = OrderedJson::object();
    // With no thread record the status is none and the other thread keys are left out, but the
    // messages array is still sent.
    if (thread->thread) {
        state_json["status"] = thread->thread->status;
        state_json["last_message_at"] = thread->thread->last_message_at;
        state_json["last_message_by_role"] = text_or_null(thread->thread->last_message_by_role);
        state_json["resolved_at"] = text_or_null(thread->thread->resolved_at);
        // This key appears only when a reason exists, unlike resolved_at, which is sent as null
        // when absent.
        if (thread->thread->closed_reason) state_json["closed_reason"] = *thread->thread->closed_reason;
    } else {
        state_json["status"] = "none";
    }
    OrderedJson body = OrderedJson::object();
    body["messages"] = std::move(messages);
    body["thread"] = std::move(state_json);
    return json_reply(body);
}

Result<Response> post_transaction_question(AppState& state, Request& request) {
    auto id = collab::path_i64(request);
    if (!id) return std::move(id.error());
    auto body = decode_json_body<PostMessageBody>(request);
    if (!body) return std::move(body.error());
    // The company named in the body passes the same guard as one named in the query.
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(std::move(company.error()));
    if (!collab::question_access_allowed(state, request.headers, *company, true)) return fail(access_refused());
    // The text returned by the check, not the raw body, is what gets posted.
    auto text = collab::checked_question_text(body->body);
    if (!text) return fail(std::move(text.error()));
    // Posting needs an author, so a request without a session user ends here, before anything is
    // posted.
    auto user = current_session_user_id(state.pool, request.headers);
    if (!user) return fail(CoreError::auth_failed("error.unauthorized"));
    // The role and time in the reply come from this result; the request body has no field for
    // them.
    auto posted = collab::post_question(state.pool, *company, *id, *user, *text);
    if (!posted) return fail(std::move(posted.error()));
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "posted";
    reply["id"] = posted->id;
    reply["author_role"] = posted->author_role;
    reply["created_at"] = posted->created_at;
    return json_reply(reply);
}

Result<Response> resolve_thread(AppState& state, Request& request) {
    auto id = collab::path_i64(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto who = resolver(state, request, query->company_id);
    if (!who) return fail(std::move(who.error()));
    // The resolving user is passed along with the company; reopening passes only the company and
    // the transaction id.
    auto resolved_at = collab::resolve_question_thread(*state.pool, who->company, *id, who->user);
    if (!resolved_at) return fail(std::move(resolved_at.error()));
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "resolved";
    reply["resolved_at"] = *resolved_at;
    return json_reply(reply);
}

Result<Response> reopen_thread(AppState& state, Request& request) {
    auto id = collab::path_i64(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto who = resolver(state, request, query->company_id);
    if (!who) return fail(std::move(who.error()));
    if (auto reopened = collab::reopen_question_thread(*state.pool, who->company, *id); !reopened) {
        return fail(std::move(reopened.error()));
    }
    // The doubled braces give an object with one key; a single pair would give an array of two
    // strings.
    return json_reply(OrderedJson{{"status", "reopened"}});
}

Result<Response> list_threads(AppState& state, Request& request) {
    auto query = decode_query<QuestionThreadsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(std::move(company.error()));
    if (!collab::question_access_allowed(state, request.headers, *company, false)) return fail(access_refused());
    // A missing status is passed as open; a given one, such as resolved, is passed on unchanged.
    auto threads = collab::list_question_threads(*state.pool, *company, query->status.value_or("open"));
    if (!threads) return fail(std::move(threads.error()));
    OrderedJson items = OrderedJson::array();
    for (const auto& t : *threads) {
        OrderedJson item = OrderedJson::object();
        item["transaction_id"] = t.transaction_id;
        item["status"] = t.status;
        item["last_message_at"] = t.last_message_at;
        item["last_message_by_role"] = text_or_null(t.last_message_by_role);
        item["resolved_at"] = text_or_null(t.resolved_at);
        item["tx_date"] = text_or_null(t.tx_date);
        item["tx_description"] = text_or_null(t.tx_description);
        item["journal_id"] = text_or_null(t.journal_id);
        item["msg_count"] = t.msg_count;
        if (t.closed_reason) item["closed_reason"] = *t.closed_reason;
        items.push_back(std::move(item));
    }
    return json_reply(OrderedJson{{"items", std::move(items)}});
}

}  // namespace

// The only function here that is visible outside the file. The {id} in a path is the part that
// path_i64 reads in the handlers.
Router build_questions_router() {
    Router router;
    router.get("/transactions/{id}/questions", list_transaction_questions);
    router.post("/transactions/{id}/questions", post_transaction_question);
    router.post("/transactions/{id}/questions/resolve", resolve_thread);
    router.post("/transactions/{id}/questions/reopen", reopen_thread);
    router.get("/questions/threads", list_threads);
    return router;
}

}  // namespace vorandel::api
