/*
 * Serves the detected anomalies of a company's bookings and lets a reviewer dismiss one. Both
 * handlers decode the request first, let a company guard settle which company applies, and then
 * call the anomaly functions on the shared pool. The order matters, because those functions work
 * on the company the guard returns.
 */
#include "vorandel/api/routes/anomalies.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/checks/anomaly_scan.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

// Dismissing marks a booking as reviewed: the review right of the company is needed.
constexpr std::string_view kReviewKey = "booking.review";

Result<Response> list_anomalies(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    // A decode failure is returned as the handler's value, so it is already a finished response;
    // later failures travel as std::unexpected.
    if (!query) return std::move(query.error());
    // Every member of the company may read the list, read-only users included.
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Uses the guard's company, since the query's company_id may be absent.
    auto groups = anomaly::detect_company_anomalies(*state.pool, *company);
    if (!groups) return std::unexpected(groups.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& group : *groups) items.push_back(anomaly::to_json(group));
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    // There is no paging, so three groups give three items and a total of 3.
    body["total"] = groups->size();
    return Response::json(200, json_text(body));
}

Result<Response> dismiss_anomaly(AppState& state, Request& request) {
    auto body = decode_json_body<anomalies::DismissBody>(request);
    if (!body) return std::move(body.error());
    // The kind is tested before anything else, exactly as sent.
    if (!anomaly::is_anomaly_kind(body->anomaly_type)) {
        return std::unexpected(CoreError::validation("error.invalid_anomaly_type"));
    }
    // Unlike the list, this needs the write guard with the review right; nothing is dismissed
    // until it has passed.
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kReviewKey);
    if (!guarded) return std::unexpected(guarded.error());
    // API-key requests record no user.
    const auto user = current_session_user_id(state.pool, request.headers);
    if (auto stored = anomaly::dismiss_anomaly(*state.pool, guarded->company, body->transaction_id,
                                               body->anomaly_type, user);
        !stored) {
        return std::unexpected(stored.error());
    }
    return Response::json(200, R"({"status":"dismissed"})");
}

}  // namespace

Router build_anomalies_router() {
    Router router;
    router.get("/", list_anomalies);
    router.post("/dismiss", dismiss_anomaly);
    return router;
}

}  // namespace vorandel::api
