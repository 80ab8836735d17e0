// Routes under /api/v1/scenarios: create, list, delete and compare what-if scenarios.
// Creating and deleting need "ledger.manage" in the parent company.

#include "vorandel/api/routes/scenarios.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/companies/scenarios.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;
// Required for creating and deleting. Listing asks only for access to the parent company, and
// comparing only for membership of it.
constexpr std::string_view kManageKey = "ledger.manage";

// Only the label is required. The company_id names the parent the scenario is made from, not the
// scenario itself, whose id comes back from the creation.
struct CreateScenarioBody {
    std::optional<std::string> company_id;
    std::string label;
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, CreateScenarioBody& out) {
    return json::RecordDecoder(r, "CreateScenarioBody")
        .optional("company_id", out.company_id)
        .required("label", out.label)
        .optional("note", out.note)
        .run();
}

struct ScenarioListQuery {
    std::optional<std::string> parent_company_id;
};
void describe_query(QueryDecoder& d, ScenarioListQuery& q) { d.optional("parent_company_id", q.parent_company_id); }

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// Returns an empty string when the route carried no id, instead of dereferencing the end iterator.
// The key must match the placeholder name used in the router below.
std::string path_id(const Request& request) {
    auto it = request.path_params.find("id");
    return it == request.path_params.end() ? std::string() : it->second;
}

// Used for both sides of a comparison, so a client can set parent and scenario next to each other
// field by field.
Json totals_json(const companies::CompareTotals& t) {
    Json out = Json::object();
    out["company_id"] = t.company_id;
    out["name"] = t.name;
    out["net_result"] = t.net_result;
    out["total_assets"] = t.total_assets;
    out["total_liabilities"] = t.total_liabilities;
    out["transaction_count"] = t.transaction_count;
    return out;
}

// Decoding, company access and the permission check all come before the creation, so a refused
// request copies nothing.
Result<Response> create_scenario(AppState& state, Request& request) {
    auto body = decode_json_body<CreateScenarioBody>(request);
    if (!body) return std::move(body.error());
    // From here on `*parent` is used and not the body's company_id, which may be absent; the
    // permission is thus checked on the same company that is copied.
    auto parent = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!parent) return fail(std::move(parent.error()));
    if (auto allowed = require_company_permission(state, request, *parent, kManageKey); !allowed) {
        return fail(std::move(allowed.error()));
    }
    const auto user = current_session_user_id(state.pool, request.headers);
    auto created = companies::create_scenario(*state.pool, *parent, body->label, body->note, user);
    if (!created) return fail(std::move(created.error()));
    Json rows = Json::object();
    // Turns the per-table counts into an object keyed by table name; starting from an explicit
    // object gives {} when there are none.
    for (const auto& [table, count] : created->rows_copied) rows[table] = count;
    Json reply = Json::object();
    reply["status"] = "created";
    reply["scenario_id"] = created->scenario_id;
    reply["name"] = created->name;
    reply["parent_company_id"] = created->parent_company_id;
    reply["label"] = created->label;
    reply["rows_copied"] = std::move(rows);
    return json_reply(reply);
}

// The reply is a bare array without an envelope, [] when the parent has no scenarios. Unset text
// fields are sent as null, so every item has the same keys.
Result<Response> list_scenarios(AppState& state, Request& request) {
    auto query = decode_query<ScenarioListQuery>(request);
    if (!query) return std::move(query.error());
    auto parent = ensure_company_access(state.pool, request.headers, query->parent_company_id);
    if (!parent) return fail(std::move(parent.error()));
    auto entries = companies::list_scenarios(*state.pool, *parent);
    if (!entries) return fail(std::move(entries.error()));
    Json list = Json::array();
    for (const auto& e : *entries) {
        Json item = Json::object();
        item["id"] = e.id;
        item["name"] = e.name;
        item["parent_company_id"] = optional_json(e.parent_company_id);
        item["label"] = optional_json(e.label);
        item["note"] = optional_json(e.note);
        item["created_at"] = optional_json(e.created_at);
        item["created_by"] = optional_json(e.created_by);
        item["created_by_name"] = optional_json(e.created_by_name);
        list.push_back(std::move(item));
    }
    return json_reply(list);
}

// The scenario is looked up first because the company whose rights apply is known only from its
// record. An id that cannot be found therefore ends with the lookup's error, and nothing is
// deleted until both checks have passed.
Result<Response> delete_scenario(AppState& state, Request& request) {
    const std::string id = path_id(request);
    const auto user = current_session_user_id(state.pool, request.headers);
    auto scenario = companies::find_scenario(*state.pool, id);
    if (!scenario) return fail(std::move(scenario.error()));
    // Rights are judged on the parent; a scenario without one is guarded by its own id. With
    // parent P, scenario S is checked against P, and without a parent against S.
    const std::string gate_company = scenario->parent_company_id.value_or(id);
    if (auto member = require_company_member(state, request, gate_company); !member) {
        return fail(std::move(member.error()));
    }
    if (auto allowed = require_company_permission(state, request, gate_company, kManageKey); !allowed) {
        return fail(std::move(allowed.error()));
    }
    // Passes the optional parent and not gate_company, so the deletion can still tell a scenario
    // without a parent from one that has one.
    if (auto deleted = companies::delete_scenario(*state.pool, id, scenario->parent_company_id, user); !deleted) {
        return fail(std::move(deleted.error()));
    }
    Json reply = Json::object();
    reply["status"] = "deleted";
    reply["scenario_id"] = id;
    return json_reply(reply);
}

// Computes the same totals for the parent and the scenario through one function, which keeps the
// figures comparable. Either computation failing fails the whole request; there is no half-filled
// reply.
Result<Response> compare_scenario(AppState& state, Request& request) {
    const std::string id = path_id(request);
    auto scenario = companies::find_scenario(*state.pool, id);
    if (!scenario) return fail(std::move(scenario.error()));
    // Unlike deletion, this cannot fall back to the scenario's own id, since the parent is one of
    // the two sides compared. The test also has to precede the dereference on the next line.
    if (!scenario->parent_company_id) return fail(CoreError::storage("scenario heeft geen parent_company_id"));
    // A reference into `scenario`, which must therefore not be moved from or reassigned while the
    // parent id is still in use below.
    const std::string& parent = *scenario->parent_company_id;
    if (auto member = require_company_member(state, request, parent); !member) return fail(std::move(member.error()));
    // There are two levels to test: an error ends the request, while a successful lookup without a
    // name makes the parent's id stand in as its name.
    auto parent_name = companies::company_name(*state.pool, parent);
    if (!parent_name) return fail(std::move(parent_name.error()));
    auto parent_totals = companies::compute_compare_totals(*state.pool, parent, parent_name->value_or(parent));
    if (!parent_totals) return fail(std::move(parent_totals.error()));
    auto scenario_totals = companies::compute_compare_totals(*state.pool, id, scenario->name);
    if (!scenario_totals) return fail(std::move(scenario_totals.error()));
    Json reply = Json::object();
    reply["parent"] = totals_json(*parent_totals);
    reply["scenario"] = totals_json(*scenario_totals);
    return json_reply(reply);
}

}  // namespace

// The placeholder is called "id" in both paths because path_id looks it up under that name;
// renaming it here alone would give the handlers an empty id.
Router build_scenarios_router() {
    Router r;
    r.post("/", create_scenario);
    r.get("/", list_scenarios);
    r.del("/{id}", delete_scenario);
    r.get("/{id}/compare", compare_scenario);
    return r;
}

}  // namespace vorandel::api
