// Permission groups per company: the catalogue, the caller's own keys, the groups with
// their keys and members, and the changes to groups and memberships.

#include "vorandel/api/routes/groups.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/access/groups_store.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permission_catalogue.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kGroupsKey = "admin.groups";

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// The smallest reply of a write. Callers may add keys before sending it, as set_group_permissions
// does with its count.
Json status_reply(std::string_view status) {
    Json body = Json::object();
    body["status"] = status;
    return body;
}

// The company a write works on: the body's, else the query's, else "default", through
// the company guard; then the caller must hold `admin.groups` there.
Result<std::string> writable_company(AppState& state, const Request& request, const CompanyQuery& query,
                                     const std::optional<std::string>& body_company) {
    // What counts is whether the body has a company id, not what it holds: with "b1" in the body
    // and "a1" in the query, "b1" is requested. The pick is only a request; callers must use the
    // returned id for their store calls.
    const std::optional<std::string> requested = body_company ? body_company : query.company_id;
    auto company = ensure_company_access(state.pool, request.headers, requested);
    if (!company) return company;
    // The permission is checked in the company the guard returned, so holding admin.groups in one
    // company gives no right to change groups in another.
    if (auto allowed = require_company_permission(state, request, *company, kGroupsKey); !allowed) {
        return fail(std::move(allowed.error()));
    }
    return company;
}

// Drops the dashes from a random UUID and puts "grp_" in front. The usual 36 characters of a UUID
// shrink to 32, so the id is again 36 characters long and contains no dash.
std::string new_group_id() {
    std::string id = "grp_";
    for (const char c : storage::new_uuid_v4()) {
        if (c != '-') id.push_back(c);
    }
    return id;
}

// --- catalogue and own keys ---

Result<Response> list_permission_catalogue(AppState&, Request&) {
    // Needs neither a company nor a user: the catalogue is a constant table, the same for
    // everyone, which is why both parameters are unnamed.
    Json items = Json::array();
    for (const auto& p : ALL_PERMISSIONS) {
        Json item = Json::object();
        item["key"] = p.key;
        // The member has a trailing underscore because namespace is a C++ keyword. The JSON key
        // has no such limit.
        item["namespace"] = p.namespace_;
        item["description"] = p.description;
        items.push_back(std::move(item));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> my_permissions(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    Json body = Json::object();
    // In single-user mode the caller holds the whole catalogue, and the answer is given without
    // consulting the company guard or the session. This reply has a single_user key, while the one
    // below has user_id instead.
    if (state.single_user) {
        Json keys = Json::array();
        for (const auto& p : ALL_PERMISSIONS) keys.push_back(p.key);
        body["permissions"] = std::move(keys);
        body["single_user"] = true;
        return json_reply(body);
    }
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    // Without a user in the session the id is an empty text, and the lookup and the reply both use
    // that.
    const std::string user = session_user_id(state.pool, request.headers).value_or("");
    const auto keys = load_user_permission_keys(state.pool, *company, user);  // a std::set: sorted bytewise
    body["permissions"] = Json(std::vector<std::string>(keys.begin(), keys.end()));
    body["user_id"] = user;
    return json_reply(body);
}

// --- queries ---

Result<Response> list_groups(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // Access to the company is enough for this list, which gives member and permission counts.
    // get_group, which shows the members themselves, also asks for admin.groups.
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    auto groups = list_company_groups(*state.pool, *company);
    if (!groups) return std::unexpected(std::move(groups.error()));
    Json items = Json::array();
    for (const GroupSummary& g : *groups) {
        Json item = Json::object();
        item["id"] = g.id;
        item["name"] = g.name;
        item["description"] = g.description;
        item["is_system"] = g.is_system;
        item["created_at"] = g.created_at;
        item["member_count"] = g.member_count;
        item["permission_count"] = g.permission_count;
        items.push_back(std::move(item));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

// Shows one group with its permission keys and members. The id is looked up together with the
// guarded company, after the permission check, so a caller without admin.groups gets the same
// refusal whether or not the group exists.
Result<Response> get_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    if (auto allowed = require_company_permission(state, request, *company, kGroupsKey); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto group = fetch_group(*state.pool, *company, query->id);
    if (!group) return std::unexpected(std::move(group.error()));
    // The result has two layers: the outer one fails when the lookup itself went wrong, the inner
    // one is empty when there is no such group. Only after both tests may the double dereference
    // below be used.
    if (!*group) return fail(CoreError::not_found("Group", query->id));
    const GroupDetail& g = **group;
    Json body = Json::object();
    body["id"] = g.id;
    body["name"] = g.name;
    body["description"] = g.description;
    body["is_system"] = g.is_system;
    body["created_at"] = g.created_at;
    body["permissions"] = g.permissions;
    Json members = Json::array();
    for (const GroupMember& m : g.members) {
        Json member = Json::object();
        member["id"] = m.id;
        member["username"] = m.username;
        member["display_name"] = m.display_name;
        members.push_back(std::move(member));
    }
    body["members"] = std::move(members);
    return json_reply(body);
}

// --- group changes ---

Result<Response> create_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<CreatePayload>(request);
    if (!body) return std::move(body.error());
    // The body is decoded before this call because its company id takes precedence over the one in
    // the query. The other write handlers follow the same order.
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    // The name is trimmed first, so both checks below and the store see the same text. " Sales "
    // is stored as "Sales", a name of spaces only is refused as missing, and a reserved name can't
    // get by with spaces around it.
    const std::string name(trim_unicode_space(body->name));
    if (name.empty()) return fail(CoreError::validation("error.group.name_required"));
    // Only the system groups carry their names: a second "Admin" would make its
    // members administrators.
    if (is_system_group_name(name)) return fail(CoreError::validation("error.group.reserved_name"));

    // The id is made here and not by the store, so it is at hand for the reply once the insert has
    // succeeded.
    const std::string id = new_group_id();
    // A missing description is stored as an empty text. The permissions go in with the same call,
    // so a new group needs no second request.
    auto created = insert_group(*state.pool, *company, id, name, body->description.value_or(""), body->permissions);
    if (!created) return std::unexpected(std::move(created.error()));
    Json reply = Json::object();
    reply["id"] = id;
    reply["status"] = "created";
    return json_reply(reply);
}

Result<Response> update_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<UpdatePayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    // The group id is the client's, so the store gets it together with the company in which the
    // caller was found to hold admin.groups. The delete and membership handlers do the same.
    auto updated = update_group_fields(*state.pool, *company, body->id, body->name, body->description);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return json_reply(status_reply("updated"));
}

// The group id travels in a JSON body and the route is a POST, in line with the other changes in
// this router.
Result<Response> delete_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<IdPayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto deleted = delete_company_group(*state.pool, *company, body->id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return json_reply(status_reply("deleted"));
}

// Hands the store the complete list of keys for the group, not a list of additions. A client that
// wants to add one key has to send the present ones along with it.
Result<Response> set_group_permissions(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<SetPermissionsPayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto stored = replace_group_permissions(*state.pool, *company, body->group_id, body->permissions);
    if (!stored) return std::unexpected(std::move(stored.error()));
    Json reply = status_reply("updated");
    // The size of the list in the request, not a number reported by the store.
    reply["count"] = body->permissions.size();
    return json_reply(reply);
}

// --- memberships ---

Result<Response> add_user_to_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<UserGroupPayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto added = add_group_member(*state.pool, *company, body->group_id, body->user_id);
    if (!added) return std::unexpected(std::move(added.error()));
    return json_reply(status_reply("added"));
}

Result<Response> remove_user_from_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<UserGroupPayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto removed = remove_group_member(*state.pool, *company, body->group_id, body->user_id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // The call can succeed and still report false, meaning that there was no membership to remove.
    // The client then gets a not-found error that names the pair as "user|group", for example
    // "u1|grp_1".
    if (!*removed) return fail(CoreError::not_found("UserGroup", body->user_id + "|" + body->group_id));
    return json_reply(status_reply("removed"));
}

}  // namespace

// Reads are GET routes that take their input from the query string alone. Changes are POST routes
// with a JSON body, where the query only supplies a company if the body names none.
Router build_groups_router() {
    Router router;
    router.get("/list", list_groups);
    router.get("/get", get_group);
    router.post("/create", create_group);
    router.post("/update", update_group);
    router.post("/delete", delete_group);
    router.post("/set-permissions", set_group_permissions);
    router.post("/add-user", add_user_to_group);
    router.post("/remove-user", remove_user_from_group);
    router.get("/permissions", list_permission_catalogue);
    router.get("/my-permissions", my_permissions);
    return router;
}

}  // namespace vorandel::api
