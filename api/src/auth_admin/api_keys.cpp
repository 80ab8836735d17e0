// API keys for machine clients: made with a raw key shown once, stored as an Argon2
// hash with the key's first 8 characters for the lookup, listed and revoked.

#include <SQLiteCpp/SQLiteCpp.h>

#include "common.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/gate.hpp"
#include "vorandel/api/auth_admin/handlers.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"

namespace vorandel::api::auth_admin {
namespace {

// Stored prefixes have this length, so a new value would only fit keys made after the change; rows
// already in the table keep their 8 characters.
constexpr std::size_t kKeyPrefixLength = 8;

// Asks for a constant instead of a column, because only the presence of a row matters. A database
// error comes back as a failed result, which the caller keeps apart from a plain false.
Result<bool> user_exists(const AppState& state, const std::string& user_id) {
    return storage::with_connection<bool>(*state.pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT 1 FROM users WHERE id = ?1");
        q.bind(1, user_id);
        return q.executeStep();
    });
}

}  // namespace

// The checks run from the caller to the key's user: permission for API keys, the company, the
// right to act for another user, and that user's access to the company. Only then is a key
// generated and hashed, so a refused request writes no key row.
Result<Response> create_api_key(AppState& state, Request& request) {
    auto body = decode_json_body<CreateApiKeyBody>(request);
    if (!body) return std::move(body.error());
    auto caller = require_admin_session(state, request.headers, kApiKeysKey);
    if (!caller) return fail(std::move(caller.error()));
    auto company = checked_company(state, request, body->company_id);
    if (!company) return fail(std::move(company.error()));

    // A key acts as its user: one for somebody else is user administration as well, and
    // it may only be bound to a company that user may work in.
    const std::string user_id = body->user_id.value_or(*caller);
    // A caller who makes a key for himself, or leaves out user_id, needs only the API key
    // permission. Naming another user needs the user administration permission on top of it.
    if (user_id != *caller && !holds_global_permission(state, *caller, kUsersKey)) {
        return fail(CoreError::access_denied("error.access_denied.admin_only"));
    }
    auto exists = user_exists(state, user_id);
    if (!exists) return fail(std::move(exists.error()));
    // An unknown user id has no company access to test, so this block is passed over and the
    // INSERT below decides the outcome.
    if (*exists) {
        auto allowed = user_may_access_company(state.pool, user_id, *company);
        if (!allowed) return fail(std::move(allowed.error()));
        if (!*allowed) return fail(CoreError::access_denied("error.access_denied.company"));
    }

    const std::string raw_key = random_double_uuid();
    // The hash is salted, so hashing a presented key again does not give the stored text and the
    // row cannot be found by its hash. That is why part of the key is stored next to it in
    // readable form.
    auto hash = hash_password(raw_key);
    if (!hash) return fail(std::move(hash.error()));
    const std::string id = random_uuid();

    auto stored = storage::with_connection<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        q.bind(1, id);
        q.bind(2, body->name);
        q.bind(3, *hash);
        // Only this leading part of the raw key reaches the table in plain text; the rest exists
        // there only inside the hash.
        q.bind(4, raw_key.substr(0, kKeyPrefixLength));
        q.bind(5, user_id);
        q.bind(6, *company);
        q.exec();
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));

    // The audit entry carries the key's id and name, and must never carry raw_key, since audit
    // entries stay readable later.
    append_audit_entry(state.pool, *company, "create", "api_key", id, body->name);
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "created";
    reply["id"] = id;
    // The raw key leaves the function only here. A client that loses this reply has to make a new
    // key, as the stored hash cannot be turned back.
    reply["api_key"] = raw_key;
    reply["name"] = body->name;
    reply["company_id"] = *company;
    reply["warning"] = "Store this API key safely! It will not be shown again.";
    return json_reply(reply);
}

// Lists active and revoked keys together, newest first, with the name of the user each key acts
// as. Neither the hash nor the prefix is selected, so they cannot end up in the reply.
Result<Response> list_api_keys(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto caller = require_admin_session(state, request.headers, kApiKeysKey);
    if (!caller) return fail(std::move(caller.error()));

    auto items = storage::with_connection<OrderedJson>(*state.pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        // The inner join leaves out a key whose user row is gone.
        SQLite::Statement q(db,
                            "SELECT ak.id, ak.name, ak.company_id, ak.active, ak.created_at, u.username "
                            "FROM api_keys ak JOIN users u ON ak.user_id = u.id "
                            "WHERE (?1 = 0 OR ak.company_id = ?2) ORDER BY ak.created_at DESC");
        // The first parameter switches the filter. Without a company it is 0 and the condition
        // holds for every row; with company "c1" it is 1, so only rows whose company_id is "c1"
        // remain. A company_id that is present but blank still filters.
        q.bind(1, query->company_id ? 1 : 0);
        q.bind(2, query->company_id.value_or(""));
        OrderedJson list = OrderedJson::array();
        while (q.executeStep()) {
            OrderedJson item = OrderedJson::object();
            item["id"] = q.getColumn(0).getString();
            item["name"] = q.getColumn(1).getString();
            item["company_id"] = q.getColumn(2).getString();
            item["active"] = q.getColumn(3).getInt64() != 0;
            item["created_at"] = q.getColumn(4).getString();
            item["username"] = q.getColumn(5).getString();
            list.push_back(std::move(item));
        }
        return list;
    });
    if (!items) return fail(std::move(items.error()));
    OrderedJson reply = OrderedJson::object();
    reply["items"] = std::move(*items);
    return json_reply(reply);
}

// Revoking clears the active flag and keeps the row, so the key still shows up in the list. The
// update does not look at the old flag: revoking a key twice succeeds both times and writes two
// audit entries.
Result<Response> revoke_api_key(AppState& state, Request& request) {
    auto query = decode_query<IdQuery>(request);
    if (!query) return std::move(query.error());
    auto caller = require_admin_session(state, request.headers, kApiKeysKey);
    if (!caller) return fail(std::move(caller.error()));
    const std::string id = query->id.value_or("");

    auto company = storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            // RETURNING gives the key's company from the same statement that changes it, so the
            // audit entry below needs no separate read that could see another state.
            SQLite::Statement q(db, "UPDATE api_keys SET active = 0 WHERE id = ?1 RETURNING company_id");
            q.bind(1, id);
            if (!q.executeStep()) return std::optional<std::string>{};
            std::optional<std::string> out = q.getColumn(0).getString();
            // The UPDATE still counts as running while it hands out its row. Stepping on until no
            // row is left finishes it before the connection is given back.
            while (q.executeStep()) {
            }
            return out;
        });
    if (!company) return fail(std::move(company.error()));
    if (!*company) return fail(CoreError::not_found("api_key", id));

    append_audit_entry_for_user(state.pool, **company, *caller, "revoke", "api_key", id, std::nullopt);
    return json_reply(OrderedJson{{"status", "revoked"}});
}

}  // namespace vorandel::api::auth_admin
