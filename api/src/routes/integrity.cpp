// The ledger integrity check on demand, and the outcome of the last check per company.

#include "vorandel/api/routes/integrity.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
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

// The company's own value of a setting (no fallback to company "default": each company
// reports its own check).
Result<std::optional<std::string>> own_setting(storage::Pool& pool, const std::string& company, const char* key) {
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2");
            q.bind(1, company);
            q.bind(2, std::string(key));
            if (!q.executeStep() || q.getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
}

Result<Response> get_integrity_status(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto last_check = own_setting(*state.pool, *company, "integrity_last_check");
    if (!last_check) return std::unexpected(std::move(last_check.error()));
    auto off_amount = own_setting(*state.pool, *company, "integrity_off_amount");
    if (!off_amount) return std::unexpected(std::move(off_amount.error()));

    const std::string off = off_amount->value_or("0");
    // A stored difference that does not read as a number is no proof of balance.
    const auto value = Decimal::parse(off);
    Json body = Json::object();
    body["company_id"] = *company;
    body["last_check"] = last_check->value_or("");
    body["off_amount"] = off;
    body["balanced"] = value && value->is_zero();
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
            return fail(CoreError::validation("error.integrity.unreadable_lines|count=" +
                                              std::to_string(error.figures->unreadable.size())));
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
