/*
 * Serves the approval rules of a company and the approvals that wait for a decision. Each handler
 * decodes its input, settles the company through a guard, passes the work to the approvals
 * functions and wraps their result as JSON. Rule changes go through rule_writer, which also
 * demands the manage-rules permission, while reading and deciding pass the plain company access
 * guard. The payload structs and their decode_record overloads fix which fields a caller must
 * send.
 */
#include "vorandel/api/routes/approvals.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals_rules.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
using approvals::RuleInput;

// Demanded by rule_writer alone, and so for creating, updating and deleting rules.
constexpr std::string_view kManageRules = "approval.manage_rules";

struct CreateRulePayload {
    std::optional<std::string> company_id;
    RuleInput input;
    std::string name;
    approvals::RuleTrigger trigger;
    std::string approver_group_id;
    std::string mode;
    bool enabled = true;
    std::int64_t sort_order = 0;
};
// Only name and trigger must be sent; the other rule fields fall back to their defaults. A body
// with just those two gives an enabled rule with sort_order 0.
json::Status decode_record(json::Reader& r, CreateRulePayload& out) {
    return json::RecordDecoder(r, "CreateRulePayload")
        .optional("company_id", out.company_id)
        .required("name", out.name)
        .required("trigger", out.trigger)
        .with_default("approver_group_id", out.approver_group_id, std::string())
        .with_default("mode", out.mode, std::string())
        .with_default("enabled", out.enabled, true)
        .with_default("sort_order", out.sort_order, std::int64_t{0})
        .run();
}

// Here just the id is mandatory. The rule fields sit in a RuleInput, whose members are optional,
// so a partial change can be expressed.
struct UpdateRulePayload {
    std::string id;
    std::optional<std::string> company_id;
    RuleInput input;
};
// Decodes straight into the RuleInput, so a field the caller leaves out stays unset and remains
// distinct from one that was sent. A body with an id and "enabled": false sets input.enabled and
// no other rule field.
json::Status decode_record(json::Reader& r, UpdateRulePayload& out) {
    return json::RecordDecoder(r, "UpdateRulePayload")
        .required("id", out.id)
        .optional("company_id", out.company_id)
        .optional("name", out.input.name)
        .optional("trigger", out.input.trigger)
        .optional("approver_group_id", out.input.approver_group_id)
        .optional("mode", out.input.mode)
        .optional("enabled", out.input.enabled)
        .optional("sort_order", out.input.sort_order)
        .run();
}

struct IdPayload {
    std::string id;
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, IdPayload& out) {
    return json::RecordDecoder(r, "IdPayload").required("id", out.id).optional("company_id", out.company_id).run();
}

// The decision arrives as free text; the decoder only demands that it is present, and the decide
// handler checks its value.
struct DecidePayload {
    std::optional<std::string> company_id;
    std::string id;
    std::string decision;
    std::optional<std::string> reason;
};
json::Status decode_record(json::Reader& r, DecidePayload& out) {
    return json::RecordDecoder(r, "DecidePayload")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .required("decision", out.decision)
        .optional("reason", out.reason)
        .run();
}

struct ForTransactionQuery {
    std::optional<std::string> company_id;
    std::int64_t transaction_id = 0;
};
// transaction_id is required, so the 0 in the struct is a mere initial value and a request without
// the parameter is turned down.
void describe_query(QueryDecoder& d, ForTransactionQuery& q) {
    d.optional("company_id", q.company_id).required("transaction_id", q.transaction_id);
}

// Replies with status 200 whatever the body holds; failures must leave a handler through fail
// instead.
Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

Response status_reply(std::string_view status) {
    OrderedJson body = OrderedJson::object();
    body["status"] = status;
    return json_reply(body);
}

// A rule write acts on the body's company, else the query's, else "default"; the company
// guard comes before the permission gate.
Result<std::string> rule_writer(AppState& state, const Request& request, const std::optional<std::string>& from_body,
                                const std::optional<std::string>& from_query) {
    // Presence decides, not content: with "a" in the body and "b" in the query the rule belongs to
    // "a", and "b" counts only if the body has no company_id.
    auto guarded = ensure_company_write_access(state, request.headers, from_body ? from_body : from_query, kManageRules);
    if (!guarded) return fail(guarded.error());
    return std::move(guarded->company);
}

Result<Response> list_rules(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // Any caller who passes the company guard may read the rules; the manage-rules permission is
    // not asked for.
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    auto listed = approvals::list_rules(state, *company);
    if (!listed) return fail(listed.error());
    return json_reply(*listed);
}

Result<Response> create_rule(AppState& state, Request& request) {
    // The query is decoded even though the rule comes in the body, because it can supply the
    // company when the body names none. A malformed query therefore ends the request before the
    // body is looked at.
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<CreateRulePayload>(request);
    if (!body) return std::move(body.error());
    auto company = rule_writer(state, request, body->company_id, query->company_id);
    if (!company) return fail(company.error());
    // Every member assigned here is set, defaults included, whereas update_rule may pass a
    // RuleInput with gaps.
    RuleInput input;
    input.name = body->name;
    input.trigger = body->trigger;
    input.approver_group_id = body->approver_group_id;
    input.mode = body->mode;
    input.enabled = body->enabled;
    input.sort_order = body->sort_order;
    auto id = approvals::create_rule(state, *company, input);
    if (!id) return fail(id.error());
    OrderedJson reply = OrderedJson::object();
    reply["id"] = *id;
    reply["status"] = "created";
    return json_reply(reply);
}

Result<Response> update_rule(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<UpdateRulePayload>(request);
    if (!body) return std::move(body.error());
    auto company = rule_writer(state, request, body->company_id, query->company_id);
    if (!company) return fail(company.error());
    // The rule id comes from the caller, so the guarded company is passed along with it to tie the
    // change to the company whose permission was checked.
    if (auto updated = approvals::update_rule(state, *company, body->id, body->input); !updated) {
        return fail(updated.error());
    }
    return status_reply("updated");
}

Result<Response> delete_rule(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<IdPayload>(request);
    if (!body) return std::move(body.error());
    auto company = rule_writer(state, request, body->company_id, query->company_id);
    if (!company) return fail(company.error());
    // As with updates, the id goes together with the guarded company.
    if (auto deleted = approvals::delete_rule(state, *company, body->id); !deleted) return fail(deleted.error());
    return status_reply("deleted");
}

Result<Response> list_pending(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    // This listing takes a plain string, so a request without a session user needs a fallback
    // value here.
    const auto user = current_session_user_id(state.pool, request.headers).value_or("");
    auto listed = approvals::list_pending(state, *company, user);
    if (!listed) return fail(listed.error());
    return json_reply(*listed);
}

Result<Response> count_pending(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    // The optional user is passed on as it is, so the count can tell a missing session user apart.
    // The result is JSON already and has no error to test, unlike the list.
    return json_reply(approvals::count_pending(state, *company, current_session_user_id(state.pool, request.headers)));
}

Result<Response> list_for_transaction(AppState& state, Request& request) {
    auto query = decode_query<ForTransactionQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    auto listed = approvals::list_for_transaction(state, *company, query->transaction_id);
    if (!listed) return fail(listed.error());
    return json_reply(*listed);
}

Result<Response> decide(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<DecidePayload>(request);
    if (!body) return std::move(body.error());
    // Checked before the company guard and matched exactly, so "Approve" is refused just like an
    // unknown word. The comparison further down relies on this test.
    if (body->decision != "approve" && body->decision != "reject") {
        return fail(CoreError::validation("error.approval.decision_invalid"));
    }
    // The body's company wins over the query's, as in rule_writer, but without the manage-rules
    // permission: deciding is separate from editing rules.
    auto company = ensure_company_access(state.pool, request.headers, body->company_id ? body->company_id : query->company_id);
    if (!company) return fail(company.error());
    const auto user = current_session_user_id(state.pool, request.headers);
    // After the test above, false can only mean "reject". The user may be absent and is handed on
    // as an optional.
    auto outcome = approvals::decide(state, *company, body->id, body->decision == "approve", body->reason, user);
    if (!outcome) return fail(outcome.error());
    OrderedJson reply = OrderedJson::object();
    reply["status"] = outcome->status;
    // change and reason are left out of the reply when the outcome has none, rather than sent as
    // null.
    if (outcome->change) reply["change"] = *outcome->change;
    if (outcome->reason) reply["reason"] = *outcome->reason;
    return json_reply(reply);
}

}  // namespace

// Rule changes and decisions are POST routes with the id in the body, so the paths carry no
// parameters.
Router build_approvals_router() {
    Router router;
    router.get("/rules", list_rules);
    router.post("/rules/create", create_rule);
    router.post("/rules/update", update_rule);
    router.post("/rules/delete", delete_rule);
    router.get("/pending", list_pending);
    router.get("/pending-count", count_pending);
    router.get("/for-transaction", list_for_transaction);
    router.post("/decide", decide);
    return router;
}

}  // namespace vorandel::api
