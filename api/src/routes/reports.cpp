// Routes under /api/v1/reports. The reports read only: the company is the query's
// `company_id` (else "default"), already checked against the user's companies by the
// authentication layer, and no permission key is needed.

#include "vorandel/api/routes/reports.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/query_records.hpp"
#include "vorandel/api/reports/action_items.hpp"
#include "vorandel/api/reports/forecast.hpp"
#include "vorandel/api/reports/reports.hpp"
#include "vorandel/api/reports/trends.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

using namespace reports;

// Shared path of the report handlers below: the query string is decoded into Q, the callable turns
// it into a value, and the value is serialised with status 200. Either failing step ends the
// request early, so the callable never sees a query that did not decode. The decode error is
// returned as it stands, while a report's error has to be wrapped in std::unexpected. The handlers
// therefore differ only in their query type and the report function they call.
template <class Q, class Fn>
Result<Response> answer(Request& request, Fn&& report) {
    auto query = decode_query<Q>(request);
    if (!query) return std::move(query.error());
    auto value = report(*query);
    if (!value) return std::unexpected(value.error());
    return Response::json(200, json_text(*value));
}

// Capturing by reference is sound here and in the handlers below because `answer` calls the lambda
// before it returns; it must not be kept for later.
Result<Response> trial_balance_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request, [&](const ReportQuery& q) { return trial_balance(state, q); });
}
Result<Response> balance_sheet_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request, [&](const ReportQuery& q) { return balance_sheet(state, q); });
}
Result<Response> profit_loss_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request, [&](const ReportQuery& q) { return profit_loss(state, q); });
}
// Debtors and creditors come from the same relation_balances call and differ only in the side
// passed, so a change to that function shows in both reports.
Result<Response> debtors_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request,
                               [&](const ReportQuery& q) { return relation_balances(state, q, RelationSide::Debtors); });
}
Result<Response> creditors_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request,
                               [&](const ReportQuery& q) { return relation_balances(state, q, RelationSide::Creditors); });
}
Result<Response> annual_accounts_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request, [&](const ReportQuery& q) { return annual_accounts(state, q); });
}
Result<Response> aging_report(AppState& state, Request& request) {
    return answer<AgingQuery>(request, [&](const AgingQuery& q) { return aging(state, q); });
}
Result<Response> year_comparison_report(AppState& state, Request& request) {
    return answer<YearComparisonQuery>(request, [&](const YearComparisonQuery& q) { return year_comparison(state, q); });
}
Result<Response> monthly_trend_report(AppState& state, Request& request) {
    return answer<MonthlyTrendQuery>(request, [&](const MonthlyTrendQuery& q) { return monthly_trend(state, q); });
}
// Shares TrendYearQuery with the missing-bookings report, so a parameter added to or changed in
// that type affects both routes.
Result<Response> liquidity_trend_report(AppState& state, Request& request) {
    return answer<TrendYearQuery>(request, [&](const TrendYearQuery& q) { return liquidity_trend(state, q); });
}
Result<Response> missing_bookings_report(AppState& state, Request& request) {
    return answer<TrendYearQuery>(request, [&](const TrendYearQuery& q) { return missing_bookings(state, q); });
}
Result<Response> liquidity_forecast_report(AppState& state, Request& request) {
    return answer<LiquidityForecastQuery>(request,
                                          [&](const LiquidityForecastQuery& q) { return liquidity_forecast(state, q); });
}
Result<Response> stats_report(AppState& state, Request& request) {
    return answer<ReportQuery>(request, [&](const ReportQuery& q) { return stats(state, q); });
}

// The start screen's action items of the query's company; failing checks add no item.
Result<Response> list_action_items(AppState& state, Request& request) {
    // The steps are written out instead of going through `answer`, because collect_action_items
    // hands back a plain list with no error to test and the reply is assembled by hand. Only the
    // query can fail here.
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // The day is taken from local time, by formatting the clock and parsing the text back, with
    // the UTC date used only if that parse yields nothing. The two can differ: at 00:30 on 2 March
    // in a zone one hour ahead of UTC, the local date is 2 March while UTC still has 1 March.
    const auto today = parse_date(format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d"));
    const auto items = collect_action_items(state, query->company_id.value_or("default"), today ? *today : today_utc());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["type"] = item.type;
        entry["severity"] = item.severity;
        // An item without a count has no "count" key at all, rather than a null, so a client has
        // to test for the key.
        if (item.count) entry["count"] = *item.count;
        entry["title_key"] = item.title_key;
        // Starting from an explicit object makes an item without parameters give {} instead of
        // null.
        nlohmann::ordered_json params = nlohmann::ordered_json::object();
        for (const auto& [key, value] : item.title_params) {
            // Each parameter is a variant; visiting it stores the alternative it holds in its own
            // JSON type, so a number is not turned into text. An alternative added to the variant
            // must be convertible to JSON or this stops compiling.
            std::visit([&](const auto& v) { params[key] = v; }, value);
        }
        entry["title_params"] = std::move(params);
        entry["action_url"] = item.action_url;
        entry["expandable"] = item.expandable;
        list.push_back(std::move(entry));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The size has to be read before the next line moves the list away; after the move it would no
    // longer count the items.
    out["total"] = list.size();
    out["items"] = std::move(list);
    // Key order: items, then total.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    // ordered_json writes keys in the order they were first inserted, so these two assignments fix
    // the order in the output.
    reply["items"] = std::move(out["items"]);
    reply["total"] = out["total"];
    return Response::json(200, json_text(reply));
}

}  // namespace

// The handlers sit in the unnamed namespace, so other source files reach them only through the two
// router builders.
Router build_action_items_router() {
    Router r;
    r.get("/", list_action_items);
    return r;
}

// Paths are relative to the prefix under which the router is mounted. A new report needs a handler
// above and an entry in this chain.
Router build_reports_router() {
    Router r;
    r.get("/trial-balance", trial_balance_report)
        .get("/balance-sheet", balance_sheet_report)
        .get("/profit-loss", profit_loss_report)
        .get("/debtors", debtors_report)
        .get("/creditors", creditors_report)
        .get("/annual-accounts", annual_accounts_report)
        .get("/aging", aging_report)
        .get("/comparison", year_comparison_report)
        .get("/monthly-trend", monthly_trend_report)
        .get("/liquidity-trend", liquidity_trend_report)
        .get("/missing-bookings", missing_bookings_report)
        .get("/liquidity-forecast", liquidity_forecast_report)
        .get("/stats", stats_report);
    return r;
}

}  // namespace vorandel::api
