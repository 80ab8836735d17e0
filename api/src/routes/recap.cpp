// Routes under /api/v1/recap: the summary of what changed since the user last dismissed
// the recap, the list of those changes, and the dismissal. Each passes the company guard;
// requests without a session user share the marker of the user id "unknown".

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/reports/recap.hpp"
#include "vorandel/api/routes/reports.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Who is asking and for which company. The company is the one the guard returned, and the marker
// functions below are called with this pair.
struct RecapCaller {
    std::string company;
    std::string user;
};

// The shared first step of the three handlers. The error is a variant because two kinds of failure
// can occur: a bad query yields a finished Response, a refused company a CoreError. The function
// refusal turns either into the handlers' return type.
std::expected<RecapCaller, std::variant<Response, CoreError>> caller(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::unexpected(std::move(query.error()));
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    return RecapCaller{*company, current_session_user_id(state.pool, request.headers).value_or("unknown")};
}

// A Response is returned as an ordinary value, so its own status reaches the client; a CoreError
// stays an error.
Result<Response> refusal(std::variant<Response, CoreError>&& error) {
    if (auto* response = std::get_if<Response>(&error)) return std::move(*response);
    return std::unexpected(std::get<CoreError>(std::move(error)));
}

// Reads the marker and counts changes from it. Once a marker exists this handler does not move it
// forward, so two calls without mark_seen in between use the same starting point.
Result<Response> recap_summary(AppState& state, Request& request) {
    auto who = caller(state, request);
    if (!who) return refusal(std::move(who.error()));
    auto marker = reports::load_recap_marker(*state.pool, who->user, who->company);
    if (!marker) return std::unexpected(marker.error());
    Json out = Json::object();
    // Two levels are tested: the outer result says whether loading worked, the inner optional
    // whether a marker exists. A first visit has no starting point, so the list is empty and since
    // is left out.
    if (!*marker) {
        reports::create_recap_marker(*state.pool, who->user, who->company);
        out["first_visit"] = true;
        out["items"] = Json::array();
        return Response::json(200, json_text(out));
    }
    Json items = Json::array();
    for (const auto& item : reports::count_recap_items(*state.pool, who->company, **marker)) {
        Json entry = Json::object();
        entry["type"] = item.type;
        entry["count"] = item.count;
        items.push_back(std::move(entry));
    }
    out["first_visit"] = false;
    out["since"] = **marker;
    out["items"] = std::move(items);
    return Response::json(200, json_text(out));
}

Result<Response> recap_changes(AppState& state, Request& request) {
    auto who = caller(state, request);
    if (!who) return refusal(std::move(who.error()));
    auto marker = reports::load_recap_marker(*state.pool, who->user, who->company);
    if (!marker) return std::unexpected(marker.error());
    Json items = Json::array();
    // Without a marker the list stays empty and no marker is made, so calling this route first
    // still leaves the summary to report a first visit.
    if (*marker) {
        auto changes = reports::load_recap_changes(*state.pool, who->company, **marker);
        if (!changes) return std::unexpected(changes.error());
        for (const auto& change : *changes) {
            Json entry = Json::object();
            entry["action"] = change.action;
            entry["entity_type"] = change.entity_type;
            entry["entity_id"] = change.entity_id;
            entry["timestamp"] = change.timestamp;
            items.push_back(std::move(entry));
        }
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    return Response::json(200, json_text(out));
}

Result<Response> mark_seen(AppState& state, Request& request) {
    auto who = caller(state, request);
    if (!who) return refusal(std::move(who.error()));
    // No marker is loaded first; the call gets only the user and the company.
    if (auto seen = reports::mark_recap_seen(*state.pool, who->user, who->company); !seen) {
        return std::unexpected(seen.error());
    }
    Json out = Json::object();
    out["status"] = "seen";
    return Response::json(200, json_text(out));
}

}  // namespace

Router build_recap_router() {
    Router r;
    r.get("/", recap_summary).get("/changes", recap_changes).post("/seen", mark_seen);
    return r;
}

}  // namespace vorandel::api
