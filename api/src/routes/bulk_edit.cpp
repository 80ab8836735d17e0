// The bulk edit of transactions: the preview and the apply.

#include "vorandel/api/routes/bulk_edit.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/bulk_edit/bulk_edit.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Every action rewrites or adds to the company's bookings.
constexpr std::string_view kBulkWrite = "booking.update";

// The preview runs the same decoding and company check as the apply, then hands bulk_edit_preview
// the very kind of body that the apply takes, so a client can send one body to both paths.
Result<Response> bulk_edit_preview_route(AppState& state, Request& request) {
    auto body = decode_json_body<BulkRequest>(request);
    // A body that fails to decode already carries its reply, so it is returned as it stands; the
    // later errors have to go through fail().
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    auto preview = bulk_edit_preview(*state.pool, *company, *body);
    if (!preview) return fail(preview.error());
    return Response::json(200, json_text(*preview));
}

Result<Response> bulk_edit_apply_route(AppState& state, Request& request) {
    auto body = decode_json_body<BulkRequest>(request);
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    // The permission belongs to one company, so it can only be checked once the company is known,
    // and it must be checked before the edit so that a refusal leaves the bookings untouched.
    if (auto allowed = require_company_permission(state, request, *company, kBulkWrite); !allowed) {
        return fail(allowed.error());
    }
    const auto user = current_session_user_id(state.pool, request.headers);

    // A failed edit returns just below, before the audit call, so the log gets an entry only for
    // an edit that went through.
    auto outcome = apply_bulk_edit(*state.pool, *company, *body, user);
    if (!outcome) return fail(outcome.error());

    // Written after the action's transaction has committed; the user travels in the details.
    append_audit_entry(state.pool, *company, bulk_audit_action(body->action), "transaction",
                       std::to_string(outcome->affected_transactions), bulk_audit_details(*body, *outcome, user));

    Json reply = Json::object();
    reply["status"] = outcome->status;
    reply["affected_transactions"] = outcome->affected_transactions;
    reply["affected_lines"] = outcome->affected_lines;
    reply["audit_id"] = nullptr;
    // The key is sent even without a note, as null, so a client can read it without testing
    // whether it exists.
    reply["note"] = outcome->note ? Json(*outcome->note) : Json(nullptr);
    return Response::json(200, json_text(reply));
}

}  // namespace

Router build_bulk_edit_router() {
    Router router;
    router.post("/preview", bulk_edit_preview_route);
    router.post("/apply", bulk_edit_apply_route);
    return router;
}

}  // namespace vorandel::api
