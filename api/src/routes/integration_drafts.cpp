/*
 * Serves the HTTP routes for reviewing integration drafts: listing, counting and reading them, and
 * confirming, rejecting or updating one. Each handler decodes its query, and its JSON body if it
 * has one, then passes the company guard and calls the integrations module with the company the
 * guard returned, not the one the client sent. The reading routes use the plain access guard,
 * while the three that change a draft use the write guard with one common permission key. The
 * handlers keep no state of their own; what they share comes in through AppState.
 */
#include "vorandel/api/routes/integration_drafts.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/api/query.hpp"

namespace vorandel::api {
namespace {

using integrations::SuggestedBooking;
using OrderedJson = nlohmann::ordered_json;

// One key covers confirm, reject and update, so a user who may do one of them passes the guard for
// the others too.
constexpr std::string_view kConfirmKey = "integration.confirm";

struct DraftListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> status;
    std::optional<std::string> integration_id;
    std::optional<std::int64_t> limit;
};
void describe_query(QueryDecoder& d, DraftListQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("status", q.status)
        .optional("integration_id", q.integration_id)
        .optional("limit", q.limit);
}

struct DraftCountQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, DraftCountQuery& q) { d.optional("company_id", q.company_id); }

// Used by every route that addresses a single draft. The id is required, so a request without it
// is refused at decoding, before the guard or the database is reached.
struct DraftIdQuery {
    std::optional<std::string> company_id;
    std::string id;
};
void describe_query(QueryDecoder& d, DraftIdQuery& q) { d.optional("company_id", q.company_id).required("id", q.id); }

struct ConfirmBody {
    std::optional<std::string> journal_id;
};
// journal_id may be left out; it then reaches confirm_draft as an empty optional, with no default
// chosen here.
json::Status decode_record(json::Reader& r, ConfirmBody& out) {
    return json::RecordDecoder(r, "ConfirmBody").optional("journal_id", out.journal_id).run();
}

struct UpdateBody {
    std::optional<SuggestedBooking> suggestion;
    std::optional<std::string> matched_invoice_id;
    std::optional<std::string> matched_relation_id;
};
// `suggestion` is decoded as a whole SuggestedBooking, so a malformed one fails the request before
// anything is written.
json::Status decode_record(json::Reader& r, UpdateBody& out) {
    return json::RecordDecoder(r, "UpdateBody")
        .optional("suggestion", out.suggestion)
        .optional("matched_invoice_id", out.matched_invoice_id)
        .optional("matched_relation_id", out.matched_relation_id)
        .run();
}

// Compact output with UTF-8 left unescaped. The `replace` handler puts U+FFFD in place of invalid
// UTF-8 bytes; with the default strict handler, dump would throw on such text.
Response json_reply(const OrderedJson& body) {
    return Response::json(200, body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

Result<Response> list_drafts(AppState& state, Request& request) {
    auto query = decode_query<DraftListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    integrations::DraftListFilter filter;
    filter.company_id = *company;
    // Without a status the list shows only drafts awaiting review; to see others, the client has
    // to name their status.
    filter.status = query->status.value_or("pending_review");
    filter.integration_id = query->integration_id;
    // An omitted limit becomes 200. For example, a request with only a company_id asks for up to
    // 200 drafts in pending_review, of any integration.
    filter.limit = query->limit.value_or(200);
    auto list = integrations::list_integration_drafts(*state.pool, filter);
    if (!list) return std::unexpected(list.error());
    return json_reply(*list);
}

Result<Response> count_drafts(AppState& state, Request& request) {
    auto query = decode_query<DraftCountQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto counts = integrations::count_integration_drafts(*state.pool, *company);
    if (!counts) return std::unexpected(counts.error());
    return json_reply(*counts);
}

Result<Response> get_draft(AppState& state, Request& request) {
    auto query = decode_query<DraftIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The company is passed along with the id, so the lookup is tied to the company the guard
    // approved and not to the id alone.
    auto draft = integrations::get_integration_draft(*state.pool, query->id, *company);
    if (!draft) return std::unexpected(draft.error());
    return json_reply(*draft);
}

Result<Response> confirm_draft_handler(AppState& state, Request& request) {
    auto query = decode_query<DraftIdQuery>(request);
    if (!query) return std::move(query.error());
    // The body is decoded before the guard runs, so a malformed body is answered as such even when
    // the caller lacks the permission.
    auto body = decode_json_body<ConfirmBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kConfirmKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto number = integrations::confirm_draft(state, query->id, guarded->company, body->journal_id, false);
    // confirm_draft reports an integration error, which has to be mapped to an API error first;
    // the other draft calls return errors that can be passed on unchanged.
    if (!number) return std::unexpected(integrations::map_integration_error_to_api_error(number.error()));
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "confirmed";
    reply["transaction_id"] = *number;
    return json_reply(reply);
}

Result<Response> reject_draft(AppState& state, Request& request) {
    auto query = decode_query<DraftIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kConfirmKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The result carries no value to show, so only failure is tested and the reply is a fixed
    // status.
    if (auto r = integrations::reject_integration_draft(*state.pool, query->id, guarded->company); !r) {
        return std::unexpected(r.error());
    }
    return json_reply(OrderedJson{{"status", "rejected"}});
}

Result<Response> update_draft(AppState& state, Request& request) {
    auto query = decode_query<DraftIdQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<UpdateBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kConfirmKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Fields missing from the body arrive as empty optionals. The stored draft is not read here,
    // so no old values are merged in, unlike in update_integration_handler.
    if (auto r = integrations::update_integration_draft(*state.pool, query->id, guarded->company, body->suggestion,
                                                        body->matched_invoice_id, body->matched_relation_id);
        !r) {
        return std::unexpected(r.error());
    }
    return json_reply(OrderedJson{{"status", "updated"}});
}

}  // namespace

Router build_integration_drafts_router() {
    Router router;
    router.get("/", list_drafts);
    router.get("/count", count_drafts);
    router.get("/get", get_draft);
    router.post("/confirm", confirm_draft_handler);
    router.post("/reject", reject_draft);
    router.post("/update", update_draft);
    return router;
}

}  // namespace vorandel::api
