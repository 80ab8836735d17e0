// First-run setup: the first administrator of an installation that has no users yet.

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/accounts.hpp"
#include "vorandel/api/auth/handlers.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::auth {
namespace {

constexpr std::size_t kMinPasswordBytes = 6;
constexpr const char* kAlreadyDone = "error.auth.setup_already_done";

using storage::users_have_role_column;

}  // namespace

Result<Response> needs_setup(AppState& state, Request& /*request*/) {
    auto users = count_users(state.pool);
    if (!users) return fail(std::move(users.error()));
    return Response::json(200, *users == 0 ? R"({"needs_setup":true})" : R"({"needs_setup":false})");
}

Result<Response> setup(AppState& state, Request& request) {
    auto body = decode_json_body<SetupBody>(request);
    if (!body) return std::move(body.error());

    auto users = count_users(state.pool);
    if (!users) return fail(std::move(users.error()));
    if (*users > 0) return fail(CoreError::validation(kAlreadyDone));

    const std::string username(trim_unicode_space(body->username));
    if (username.empty()) return fail(CoreError::validation("error.auth.username_required"));
    if (body->password.size() < kMinPasswordBytes) return fail(CoreError::validation("error.auth.password_too_short"));

    const std::string user_id = storage::new_uuid_v4();
    // Hashed before the write transaction, so the database is not held during the work.
    auto hash = hash_password(body->password);
    if (!hash) return fail(std::move(hash.error()));
    std::string display_name = body->display_name ? std::string(trim_unicode_space(*body->display_name)) : "";
    if (display_name.empty()) display_name = username;

    // The account and its links land together: an administrator without its Admin
    // membership could never be repaired here, since setup refuses once a user exists.
    auto created = storage::with_transaction<bool>(*state.pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement insert(
            db, users_have_role_column(db)
                    ? "INSERT INTO users (id, username, password_hash, display_name, role) "
                      "SELECT ?1, ?2, ?3, ?4, 'Admin' WHERE (SELECT COUNT(*) FROM users) = 0"
                    : "INSERT INTO users (id, username, password_hash, display_name) "
                      "SELECT ?1, ?2, ?3, ?4 WHERE (SELECT COUNT(*) FROM users) = 0");
        insert.bind(1, user_id);
        insert.bind(2, username);
        insert.bind(3, *hash);
        insert.bind(4, display_name);
        if (insert.exec() == 0) return false;

        try {
            SQLite::Statement company(db,
                                      "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, 'default')");
            company.bind(1, user_id);
            company.exec();
        } catch (const std::exception&) {
            // Without company "default" the administrator still reaches every company
            // through the Admin group; the failed statement alone is undone.
        }

        SQLite::Statement group(db,
                                "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                                "SELECT 'default', ?1, id FROM groups "
                                "WHERE company_id = 'default' AND name = 'Admin' AND is_system = 1");
        group.bind(1, user_id);
        group.exec();
        return true;
    });
    if (!created) return fail(std::move(created.error()));
    if (!*created) return fail(CoreError::validation(kAlreadyDone));

    append_audit_entry(state.pool, kAuditCompany, "setup_admin", "user", user_id, username);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = "created";
    reply["username"] = username;
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api::auth
