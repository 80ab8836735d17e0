#include "vorandel/api/routes/periods.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

// The query the period routes share.
struct PeriodsQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> year;
    std::optional<std::uint8_t> period;
};
void describe_query(QueryDecoder& d, PeriodsQuery& q) {
    d.optional("company_id", q.company_id).optional("year", q.year).optional("period", q.period);
}

}  // namespace

Result<Response> generate_periods_handler(AppState& state, Request& request) {
    auto query = decode_query<PeriodsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "journal.manage"); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Without a year the current calendar year is generated.
    const std::int32_t year = query->year.value_or(static_cast<int>(today_utc().year()));
    if (auto made = storage::ensure_fiscal_periods_for_year(*state.pool, *company, year); !made) {
        return std::unexpected(made.error());
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "created";
    body["year"] = year;
    return Response::json(200, json_text(body));
}

Router build_periods_router() {
    Router router;
    router.post("/", generate_periods_handler);
    return router;
}

}  // namespace vorandel::api
