/*
 * Lists, generates and closes the fiscal periods of one company over HTTP. Each handler decodes
 * its query, lets the company guard settle which company is meant, and passes that result, not the
 * raw query value, to the storage or year-end call. Listing needs company access alone, while
 * generating and closing also need the permission ledger.manage. A failed step ends the request: a
 * decode refusal goes out as a finished response, later failures travel as errors.
 */
#include "vorandel/api/routes/periods.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/yearend/yearend.hpp"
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
    // The permission is checked against the company the guard returned, so this step cannot move
    // ahead of the guard.
    if (auto allowed = require_company_permission(state, request, *company, "ledger.manage"); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Without a year the current calendar year is generated.
    const std::int32_t year = query->year.value_or(static_cast<int>(today_utc().year()));
    if (auto made = storage::ensure_fiscal_periods_for_year(*state.pool, *company, year); !made) {
        return std::unexpected(made.error());
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "created";
    // Echoing the year tells a caller who sent none which year was used: such a request made in
    // 2031 gets 2031 back.
    body["year"] = year;
    return Response::json(200, json_text(body));
}

Result<Response> list_periods(AppState& state, Request& request) {
    auto query = decode_query<PeriodsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Without a year the current calendar year is listed, as it is generated.
    const std::int32_t year = query->year.value_or(static_cast<int>(today_utc().year()));
    auto periods = storage::SqliteFiscalPeriodStore(state.pool).list_fiscal_periods(*company, year);
    if (!periods) return std::unexpected(periods.error());
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const auto& p : *periods) body.push_back(to_json(p));
    return Response::json(200, json_text(body));
}

// Closing a period names it in full: a year and a period number, and a period that is stored.
struct PeriodCloseQuery {
    std::optional<std::string> company_id;
    // describe_query requires both fields, so the zeros are only starting values and do not
    // replace a missing parameter.
    std::int32_t year = 0;
    std::uint8_t period = 0;
};
void describe_query(QueryDecoder& d, PeriodCloseQuery& q) {
    d.optional("company_id", q.company_id).required("year", q.year).required("period", q.period);
}

Result<Response> close_period(AppState& state, Request& request) {
    auto query = decode_query<PeriodCloseQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, "ledger.manage");
    if (!guarded) return std::unexpected(guarded.error());
    // The namespace must be written out: inside this function the bare name close_period means the
    // handler itself.
    auto closed = yearend::close_period(*state.pool, guarded->company, query->year, query->period);
    if (!closed) return std::unexpected(closed.error());
    // Both branches build the JSON type because the conditional operator needs one common type; an
    // absent status stays in the reply as null.
    auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "closed";
    body["year"] = query->year;
    // The 8 bit value is written as a JSON number, so period 3 becomes 3 and not a character.
    body["period"] = query->period;
    body["email_status"] = text_or_null(closed->email_status);
    body["budget_alert_status"] = text_or_null(closed->budget_alert_status);
    return Response::json(200, json_text(body));
}

Router build_periods_router() {
    Router router;
    router.get("/", list_periods);
    router.post("/", generate_periods_handler);
    router.post("/close", close_period);
    return router;
}

}  // namespace vorandel::api
