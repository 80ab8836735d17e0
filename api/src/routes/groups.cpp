// Permission groups per company: the catalogue, the caller's own keys, the groups with
// their keys and members, and the changes to groups and memberships.

#include "vorandel/api/routes/groups.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>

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

Json status_reply(std::string_view status) {
    Json body = Json::object();
    body["status"] = status;
    return body;
}

// The company a write works on: the body's, else the query's, else "default", through
// the company guard; then the caller must hold `admin.groups` there.
Result<std::string> writable_company(AppState& state, const Request& request, const CompanyQuery& query,
                                     const std::optional<std::string>& body_company) {
    const std::optional<std::string> requested = body_company ? body_company : query.company_id;
    auto company = ensure_company_access(state.pool, request.headers, requested);
    if (!company) return company;
    if (auto allowed = require_company_permission(state, request, *company, kGroupsKey); !allowed) {
        return fail(std::move(allowed.error()));
    }
    return company;
}

std::string text_or_empty(const SQLite::Column& column) {
    return column.getType() == SQLITE_TEXT ? column.getString() : std::string();
}

bool flag(const SQLite::Column& column) { return column.getType() == SQLITE_INTEGER && column.getInt64() != 0; }

std::int64_t count_or_zero(const SQLite::Column& column) {
    return column.getType() == SQLITE_INTEGER ? column.getInt64() : 0;
}

std::string new_group_id() {
    std::string id = "grp_";
    for (const char c : storage::new_uuid_v4()) {
        if (c != '-') id.push_back(c);
    }
    return id;
}

bool is_system_group_name(std::string_view name) { return std::ranges::find(SYSTEM_GROUPS, name) != SYSTEM_GROUPS.end(); }

// Whether a group of this id exists in the company; with its system flag.
Result<std::optional<bool>> group_system_flag(SQLite::Database& db, const std::string& company,
                                              const std::string& group_id) {
    SQLite::Statement q(db, "SELECT is_system FROM groups WHERE company_id = ?1 AND id = ?2");
    q.bind(1, company);
    q.bind(2, group_id);
    if (!q.executeStep()) return std::optional<bool>{};
    return std::optional<bool>(flag(q.getColumn(0)));
}

void insert_known_keys(SQLite::Database& db, const std::string& company, const std::string& group_id,
                       const std::vector<std::string>& keys) {
    SQLite::Statement insert(db,
                             "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)");
    for (const auto& key : keys) {
        if (!is_known_permission_key(key)) continue;
        insert.bind(1, company);
        insert.bind(2, group_id);
        insert.bind(3, key);
        insert.exec();
        insert.reset();
    }
}

// --- catalogue and own keys ---

Result<Response> list_permission_catalogue(AppState&, Request&) {
    Json items = Json::array();
    for (const auto& p : ALL_PERMISSIONS) {
        Json item = Json::object();
        item["key"] = p.key;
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
    if (state.single_user) {
        Json keys = Json::array();
        for (const auto& p : ALL_PERMISSIONS) keys.push_back(p.key);
        body["permissions"] = std::move(keys);
        body["single_user"] = true;
        return json_reply(body);
    }
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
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
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    auto items = storage::with_connection<Json>(*state.pool, [&](SQLite::Database& db) -> Result<Json> {
        SQLite::Statement q(
            db,
            "SELECT g.id, g.name, g.description, g.is_system, g.created_at, "
            "(SELECT COUNT(*) FROM user_groups ug WHERE ug.company_id = g.company_id AND ug.group_id = g.id) "
            "AS member_count, "
            "(SELECT COUNT(*) FROM group_permissions gp WHERE gp.company_id = g.company_id AND gp.group_id = g.id) "
            "AS perm_count FROM groups g WHERE g.company_id = ?1 ORDER BY g.is_system DESC, g.name ASC");
        q.bind(1, *company);
        Json out = Json::array();
        while (q.executeStep()) {
            Json item = Json::object();
            item["id"] = q.getColumn(0).getString();
            item["name"] = q.getColumn(1).getString();
            item["description"] = text_or_empty(q.getColumn(2));
            item["is_system"] = flag(q.getColumn(3));
            item["created_at"] = q.getColumn(4).getString();
            item["member_count"] = count_or_zero(q.getColumn(5));
            item["permission_count"] = count_or_zero(q.getColumn(6));
            out.push_back(std::move(item));
        }
        return out;
    });
    if (!items) return std::unexpected(std::move(items.error()));
    Json body = Json::object();
    body["items"] = std::move(*items);
    return json_reply(body);
}

Result<Response> get_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    if (auto allowed = require_company_permission(state, request, *company, kGroupsKey); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // One read transaction, so the group, its keys and its members are one snapshot.
    auto group = storage::with_connection<std::optional<Json>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<Json>> {
            SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
            SQLite::Statement q(db,
                                "SELECT id, name, description, is_system, created_at FROM groups "
                                "WHERE company_id = ?1 AND id = ?2");
            q.bind(1, *company);
            q.bind(2, query->id);
            if (!q.executeStep()) return std::optional<Json>{};
            Json body = Json::object();
            body["id"] = q.getColumn(0).getString();
            body["name"] = q.getColumn(1).getString();
            body["description"] = text_or_empty(q.getColumn(2));
            body["is_system"] = flag(q.getColumn(3));
            body["created_at"] = q.getColumn(4).getString();

            SQLite::Statement keys(db,
                                   "SELECT permission_key FROM group_permissions WHERE company_id = ?1 "
                                   "AND group_id = ?2 ORDER BY permission_key");
            keys.bind(1, *company);
            keys.bind(2, query->id);
            Json permissions = Json::array();
            while (keys.executeStep()) permissions.push_back(keys.getColumn(0).getString());
            body["permissions"] = std::move(permissions);

            SQLite::Statement members(db,
                                      "SELECT u.id, u.username, u.display_name FROM user_groups ug "
                                      "JOIN users u ON u.id = ug.user_id WHERE ug.company_id = ?1 "
                                      "AND ug.group_id = ?2 ORDER BY u.display_name");
            members.bind(1, *company);
            members.bind(2, query->id);
            Json list = Json::array();
            while (members.executeStep()) {
                Json member = Json::object();
                member["id"] = members.getColumn(0).getString();
                member["username"] = members.getColumn(1).getString();
                member["display_name"] = members.getColumn(2).getString();
                list.push_back(std::move(member));
            }
            body["members"] = std::move(list);
            snapshot.commit();
            return std::optional<Json>(std::move(body));
        });
    if (!group) return std::unexpected(std::move(group.error()));
    if (!*group) return fail(CoreError::not_found("Group", query->id));
    return json_reply(**group);
}

// --- group changes ---

Result<Response> create_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<CreatePayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    const std::string name(trim_unicode_space(body->name));
    if (name.empty()) return fail(CoreError::validation("error.group.name_required"));
    // Only the system groups carry their names: a second "Admin" would make its
    // members administrators.
    if (is_system_group_name(name)) return fail(CoreError::validation("error.group.reserved_name"));

    const std::string id = new_group_id();
    auto created = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement insert(
            db, "INSERT INTO groups (id, company_id, name, description, is_system) VALUES (?1, ?2, ?3, ?4, 0)");
        insert.bind(1, id);
        insert.bind(2, *company);
        insert.bind(3, name);
        insert.bind(4, body->description.value_or(""));
        insert.exec();
        insert_known_keys(db, *company, id, body->permissions);
        return {};
    });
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

    auto updated = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        auto system = group_system_flag(db, *company, body->id);
        if (!system) return fail(std::move(system.error()));
        if (!*system) return fail(CoreError::not_found("Group", body->id));
        if (body->name && !**system && is_system_group_name(*body->name)) {
            return fail(CoreError::validation("error.group.reserved_name"));
        }
        SQLite::Statement q(db,
                            "UPDATE groups SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
                            "updated_at = datetime('now') WHERE company_id = ?3 AND id = ?4");
        if (body->name) q.bind(1, *body->name);
        else q.bind(1);
        if (body->description) q.bind(2, *body->description);
        else q.bind(2);
        q.bind(3, *company);
        q.bind(4, body->id);
        q.exec();
        return {};
    });
    if (!updated) return std::unexpected(std::move(updated.error()));
    return json_reply(status_reply("updated"));
}

Result<Response> delete_group(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<IdPayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    // The system flag is read inside the deleting transaction, so it cannot change between.
    auto deleted = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        auto system = group_system_flag(db, *company, body->id);
        if (!system) return fail(std::move(system.error()));
        if (!*system) return fail(CoreError::not_found("Group", body->id));
        if (**system) return fail(CoreError::validation("error.group.system_protected"));
        for (const char* sql : {"DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
                                "DELETE FROM user_groups WHERE company_id = ?1 AND group_id = ?2",
                                "DELETE FROM groups WHERE company_id = ?1 AND id = ?2"}) {
            SQLite::Statement q(db, sql);
            q.bind(1, *company);
            q.bind(2, body->id);
            q.exec();
        }
        return {};
    });
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return json_reply(status_reply("deleted"));
}

Result<Response> set_group_permissions(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<SetPermissionsPayload>(request);
    if (!body) return std::move(body.error());
    auto company = writable_company(state, request, *query, body->company_id);
    if (!company) return std::unexpected(std::move(company.error()));

    auto stored = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        auto system = group_system_flag(db, *company, body->group_id);
        if (!system) return fail(std::move(system.error()));
        if (!*system) return fail(CoreError::not_found("Group", body->group_id));
        SQLite::Statement clear(db, "DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2");
        clear.bind(1, *company);
        clear.bind(2, body->group_id);
        clear.exec();
        insert_known_keys(db, *company, body->group_id, body->permissions);
        return {};
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    Json reply = status_reply("updated");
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

    auto added = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        auto system = group_system_flag(db, *company, body->group_id);
        if (!system) return fail(std::move(system.error()));
        if (!*system) return fail(CoreError::not_found("Group", body->group_id));
        SQLite::Statement user(db, "SELECT 1 FROM users WHERE id = ?1");
        user.bind(1, body->user_id);
        if (!user.executeStep()) return fail(CoreError::not_found("User", body->user_id));
        SQLite::Statement q(db, "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)");
        q.bind(1, *company);
        q.bind(2, body->user_id);
        q.bind(3, body->group_id);
        q.exec();
        return {};
    });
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

    auto removed = storage::with_connection<int>(*state.pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db, "DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3");
        q.bind(1, *company);
        q.bind(2, body->user_id);
        q.bind(3, body->group_id);
        return q.exec();
    });
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed == 0) return fail(CoreError::not_found("UserGroup", body->user_id + "|" + body->group_id));
    return json_reply(status_reply("removed"));
}

}  // namespace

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
