// The ledger integrity check on demand, and the outcome of the last check per company.

#include "vorandel/api/routes/integrity.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/storage/integrity_check.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Each company reports its own checks (no fallback to company "default"). A check that
// failed after the last good one keeps the company from showing as balanced: the reply
// then also carries the failure ("error", in the form of an error reply's "error" text)
// and its time ("failed_at").
Result<Response> get_integrity_status(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto stored = storage::read_integrity_status(*state.pool, *company);
    if (!stored) return std::unexpected(std::move(stored.error()));

    const std::string off = stored->off_amount.value_or("0");
    // A stored difference that does not read as a number is no proof of balance.
    const auto value = Decimal::parse(off);
    Json body = Json::object();
    body["company_id"] = *company;
    body["last_check"] = stored->last_check.value_or("");
    body["off_amount"] = off;
    body["balanced"] = !stored->last_error && value && value->is_zero();
    if (stored->last_error) {
        body["error"] = *stored->last_error;
        body["failed_at"] = stored->last_error_at.value_or("");
    }
    return Response::json(200, json_text(body));
}

Result<Response> check_integrity_now(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    if (auto allowed = require_global_permission(state, request.headers, "admin.audit"); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    if (state.action_limiter &&
        state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "integrity_check_now")) {
        return fail(CoreError::rate_limited("error.rate_limited"));
    }

    auto checked = storage::check_company_balance(*state.pool, *company, std::chrono::system_clock::now());
    if (!checked) {
        const auto& error = checked.error();
        if (error.figures && !error.figures->unreadable.empty()) {
            // An amount that cannot be read is a fault of this company's books, never a zero.
            spdlog::warn("Integrity check failed for company '{}': {}", *company, error.message);
            return fail(CoreError::validation(error.key));
        }
        return fail(CoreError::storage(error.message));
    }
    Json body = Json::object();
    body["company_id"] = *company;
    body["off_amount"] = checked->difference.to_string();
    body["balanced"] = checked->difference.is_zero();
    return Response::json(200, json_text(body));
}

}  // namespace

Router build_integrity_router() {
    Router router;
    router.get("/status", get_integrity_status);
    router.post("/check-now", check_integrity_now);
    return router;
}

}  // namespace vorandel::api
