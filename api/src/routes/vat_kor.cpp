// Routes under /api/v1/kor: the small-business scheme's status, and switching it on
// and off. Switching passes the company guard and needs "admin.settings" in the
// guard's company.

#include <nlohmann/json.hpp>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/routes/vat.hpp"
#include "vorandel/api/vat/kor.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Both switching routes pass this one key through guarded_settings_writer, so enabling and
// disabling cannot drift apart in the permission they ask for.
constexpr std::string_view kSettingsKey = "admin.settings";

// Returns the company id that ensure_company_access settled on, and the permission is checked
// against that id rather than the optional one sent by the client. Callers must write to the
// returned id: using body->company_id again could touch a company for which no permission was
// checked.
Result<std::string> guarded_settings_writer(AppState& state, const Request& request,
                                            const std::optional<std::string>& company) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    if (auto allowed = require_company_permission(state, request, *guarded, kSettingsKey); !allowed) {
        return std::unexpected(allowed.error());
    }
    return guarded;
}

// Reading the status takes the company guard alone; the settings permission is not asked for here.
Result<Response> kor_status(AppState& state, Request& request) {
    auto query = decode_query<OptionalYearQuery>(request);
    // A decoding refusal is already a complete Response, so it is returned as the route's value.
    // Errors from the guard and the vat functions go through std::unexpected instead.
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The default is the calendar year in UTC. In a time zone ahead of UTC, a request made at
    // 00:30 local time on 1 January still gets the old year unless it names one.
    const std::int32_t year = query->year.value_or(static_cast<int>(today_utc().year()));
    auto status = vat::compute_kor_status(*state.pool, *company, year);
    if (!status) return std::unexpected(status.error());
    Json reply = Json::object();
    reply["enabled"] = status->enabled;
    // The key is present even without a start date, with null as its value, so clients need not
    // test for a missing key.
    reply["start_date"] = status->start_date ? Json(*status->start_date) : Json(nullptr);
    // The threshold, revenue, percentage and remainder go out as text, which keeps their decimal
    // digits from being rounded by a client that reads JSON numbers as floating point.
    reply["threshold"] = status->threshold.to_string();
    reply["year"] = status->year;
    reply["ytd_revenue"] = status->ytd_revenue.to_string();
    reply["pct_of_threshold"] = status->pct_of_threshold.to_string();
    reply["remaining"] = status->remaining.to_string();
    reply["warning_level"] = status->warning_level;
    return Response::json(200, json_text(reply));
}

Result<Response> kor_enable(AppState& state, Request& request) {
    auto body = decode_json_body<EnableBody>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_settings_writer(state, request, body->company_id);
    if (!company) return std::unexpected(company.error());
    auto enabled = vat::enable_kor(*state.pool, *company, body->start_date, body->threshold);
    if (!enabled) return std::unexpected(enabled.error());
    Json reply = Json::object();
    reply["status"] = "enabled";
    // The start date and threshold come from what enable_kor returned, not from the request body.
    reply["start_date"] = enabled->start_date;
    reply["threshold"] = enabled->threshold;
    return Response::json(200, json_text(reply));
}

Result<Response> kor_disable(AppState& state, Request& request) {
    auto body = decode_json_body<DisableBody>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_settings_writer(state, request, body->company_id);
    if (!company) return std::unexpected(company.error());
    // Success carries nothing the reply needs, so only the error is looked at.
    if (auto disabled = vat::disable_kor(*state.pool, *company, body->reason); !disabled) {
        return std::unexpected(disabled.error());
    }
    Json reply = Json::object();
    reply["status"] = "disabled";
    return Response::json(200, json_text(reply));
}

}  // namespace

Router build_kor_router() {
    Router r;
    r.get("/status", kor_status).post("/enable", kor_enable).post("/disable", kor_disable);
    return r;
}

}  // namespace vorandel::api
