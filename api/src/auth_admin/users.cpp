// User administration: the list and creation of accounts, their changes and deletion,
// their groups and companies, and the administrator's password changes.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>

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
#include "vorandel/storage/purge.hpp"

namespace vorandel::api::auth_admin {
namespace {

// Account changes are filed under this fixed company name, whichever companies the user belongs
// to.
constexpr std::string_view kSystemAuditCompany = "system";

// Audit entries of changes made by an administrator name that administrator.
void audit_by_admin(const AppState& state, const std::string& admin_id, std::string_view action,
                    std::string_view entity_type, std::string_view entity_id, const std::optional<std::string>& details) {
    append_audit_entry_for_user(state.pool, kSystemAuditCompany, admin_id, action, entity_type, entity_id, details);
}

// Takes the caller's open connection, so that within a transaction the answer still holds when the
// following statements write.
bool user_exists(SQLite::Database& db, const std::string& user_id) {
    SQLite::Statement q(db, "SELECT 1 FROM users WHERE id = ?1");
    q.bind(1, user_id);
    return q.executeStep();
}

// The answer to a change of a user that does not exist: nothing was written.
CoreError no_such_user(const std::string& user_id) { return CoreError::not_found("User", user_id); }

// Builds the detail text of audit entries: {"a", "b"} gives "a,b", and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ",";
        out += item;
    }
    return out;
}

// Sets a user's password hash and ends every session of the user, in one transaction.
// NotFound, with nothing written, when the user does not exist.
Result<void> replace_password(const AppState& state, const std::string& user_id, const std::string& hash) {
    return storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement update(db, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
        update.bind(1, user_id);
        update.bind(2, hash);
        // SQLite counts the rows matched, even when the new value equals the old, so 0 can only
        // mean that no user has this id. Returning here also leaves the sessions alone.
        if (update.exec() == 0) return fail(no_such_user(user_id));
        SQLite::Statement sessions(db, "DELETE FROM sessions WHERE user_id = ?1");
        sessions.bind(1, user_id);
        sessions.exec();
        return {};
    });
}

}  // namespace

// Reads the users in one query and, for each row, runs two further queries for companies and
// groups. All three use one connection, and the list is complete before the reply is built, so a
// failing query gives an error and not a partial list.
Result<Response> list_users(AppState& state, Request& request) {
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));

    auto items = storage::with_connection<OrderedJson>(*state.pool, [](SQLite::Database& db) -> Result<OrderedJson> {
        OrderedJson list = OrderedJson::array();
        SQLite::Statement users(db,
                                "SELECT id, username, display_name, active, created_at, email, totp_enabled "
                                "FROM users ORDER BY username");
        // This statement and the next are prepared once, outside the loop, and used again for each
        // user with a new id.
        SQLite::Statement companies(db, "SELECT company_id FROM user_companies WHERE user_id = ?1");
        // Joined on company and id together, because a group id has meaning within its company
        // only. A membership whose group no longer exists drops out of the list.
        SQLite::Statement groups(db,
                                 "SELECT DISTINCT ug.group_id, g.name, g.company_id FROM user_groups ug JOIN groups g "
                                 "ON g.company_id = ug.company_id AND g.id = ug.group_id WHERE ug.user_id = ?1 "
                                 "ORDER BY g.name");
        while (users.executeStep()) {
            const std::string id = users.getColumn(0).getString();
            OrderedJson entry = OrderedJson::object();
            entry["id"] = id;
            entry["username"] = users.getColumn(1).getString();
            entry["display_name"] = users.getColumn(2).getString();
            entry["active"] = users.getColumn(3).getInt64() != 0;
            entry["created_at"] = users.getColumn(4).getString();
            // A missing address is sent as JSON null, so the client can tell it from an empty
            // text.
            entry["email"] = users.getColumn(5).isNull() ? OrderedJson(nullptr) : OrderedJson(users.getColumn(5).getString());
            // Counts as enabled only when the column holds a non-zero integer; NULL or a text
            // value reads as false.
            const auto totp = users.getColumn(6);
            entry["totp_enabled"] = totp.getType() == SQLite::INTEGER && totp.getInt64() != 0;

            OrderedJson company_ids = OrderedJson::array();
            // The reset has to come before the bind: SQLite refuses new values for a statement
            // that has been stepped and not reset.
            companies.reset();
            companies.bind(1, id);
            while (companies.executeStep()) company_ids.push_back(companies.getColumn(0).getString());
            entry["companies"] = std::move(company_ids);

            OrderedJson memberships = OrderedJson::array();
            groups.reset();
            groups.bind(1, id);
            while (groups.executeStep()) {
                OrderedJson group = OrderedJson::object();
                group["id"] = groups.getColumn(0).getString();
                group["name"] = groups.getColumn(1).getString();
                group["company_id"] = groups.getColumn(2).getString();
                memberships.push_back(std::move(group));
            }
            entry["groups"] = std::move(memberships);
            list.push_back(std::move(entry));
        }
        return list;
    });
    if (!items) return fail(std::move(items.error()));
    OrderedJson reply = OrderedJson::object();
    reply["items"] = std::move(*items);
    return json_reply(reply);
}

// Checks the caller and the requested companies, hashes the password, then writes the user, the
// company links and the memberships in one transaction. If one of these writes fails, no half-made
// account stays behind.
Result<Response> create_user(AppState& state, Request& request) {
    auto body = decode_json_body<CreateUserBody>(request);
    if (!body) return std::move(body.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));
    // Refuses an empty list only. Ids that belong to none of the requested companies pass here and
    // are skipped later by the membership statement.
    if (body->groups.empty()) return fail(CoreError::validation("error.user.groups_required"));

    // The companies the account is linked to, each one the caller may work on; a blank
    // company names none and is skipped like any company that does not exist.
    std::vector<std::string> companies;
    // Leaving the field out means company "default", while an empty list sent on purpose stays
    // empty and gives an account with no company links or memberships.
    for (const auto& requested : body->companies.value_or(std::vector<std::string>{"default"})) {
        // The first company that is refused ends the request, before anything has been written.
        auto company = checked_company(state, request, requested);
        if (!company) return fail(std::move(company.error()));
        companies.push_back(std::move(*company));
    }

    auto hash = hash_password(body->password);
    if (!hash) return fail(std::move(hash.error()));
    // Made here and not by the database, because the links, the audit entry and the reply need the
    // same id.
    const std::string id = random_uuid();

    auto created = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // The users table exists with and without a role column. Both statements take the same
        // four values in the same order, so the binds below fit either; a change to one must be
        // made in the other.
        SQLite::Statement insert(db, users_have_role_column(db)
                                         ? "INSERT INTO users (id, username, password_hash, display_name, role) "
                                           "VALUES (?1, ?2, ?3, ?4, 'Boekhouder')"
                                         : "INSERT INTO users (id, username, password_hash, display_name) "
                                           "VALUES (?1, ?2, ?3, ?4)");
        insert.bind(1, id);
        insert.bind(2, body->username);
        insert.bind(3, *hash);
        insert.bind(4, body->display_name);
        insert.exec();

        // OR IGNORE skips a link that is already there, so a company named twice does not fail the
        // request.
        SQLite::Statement link(db, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)");
        // Group ids belong to one company each: a membership is written only where the
        // group is one of that company's groups.
        SQLite::Statement member(db,
                                 "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                                 "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND id = ?3");
        // Tries every group in every existing company. With companies A and B, group g1 belonging
        // to A and g2 to B, the member statement runs four times and writes two rows: g1 in A and
        // g2 in B.
        for (const auto& company : companies) {
            // Passed over without an error, unlike in set_user_companies, where an unknown company
            // fails the whole request.
            if (!storage::company_exists_on(db, company)) continue;
            link.reset();
            link.bind(1, id);
            link.bind(2, company);
            link.exec();
            for (const auto& group : body->groups) {
                member.reset();
                member.bind(1, company);
                member.bind(2, id);
                member.bind(3, group);
                member.exec();
            }
        }
        return {};
    });
    if (!created) return fail(std::move(created.error()));

    append_audit_entry(state.pool, kSystemAuditCompany, "create", "user", id, body->username);
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "created";
    reply["id"] = id;
    return json_reply(reply);
}

// Changes just the fields present in the body; an absent field keeps its stored value. The audit
// entry follows after the commit, so a refused change leaves no entry.
Result<Response> update_user(AppState& state, Request& request) {
    auto body = decode_json_body<UpdateUserBody>(request);
    if (!body) return std::move(body.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));

    // The existence check, the last-administrator test and the changes are one
    // transaction: two requests can never each deactivate one of the last two
    // administrators, and an unknown id changes nothing and says so.
    auto found = storage::with_transaction<bool>(*state.pool, [&](SQLite::Database& db) -> Result<bool> {
        if (!user_exists(db, body->id)) return fail(no_such_user(body->id));
        // Applies only when the request switches the account off. The last administrator can still
        // be renamed, given another email or sent with active=true.
        if (body->active && !*body->active && is_last_admin(db, body->id)) {
            return fail(CoreError::validation("error.auth.last_admin"));
        }
        // Each field present gets its own UPDATE. They share the transaction, so a failure in a
        // later one takes back the earlier ones.
        if (body->display_name) {
            SQLite::Statement q(db, "UPDATE users SET display_name = ?2 WHERE id = ?1");
            q.bind(1, body->id);
            q.bind(2, *body->display_name);
            q.exec();
        }
        if (body->active) {
            SQLite::Statement q(db, "UPDATE users SET active = ?2 WHERE id = ?1");
            q.bind(1, body->id);
            // SQLite has no boolean type; list_users reads the column back as "not 0".
            q.bind(2, *body->active ? 1 : 0);
            q.exec();
        }
        if (body->email) {
            SQLite::Statement q(db, "UPDATE users SET email = ?2 WHERE id = ?1");
            q.bind(1, body->id);
            q.bind(2, *body->email);
            q.exec();
        }
        return true;
    });
    if (!found) return fail(std::move(found.error()));

    // Names the changed fields for the audit entry: a new display name together with a
    // deactivation gives "display_name,active=false". The new name and email themselves are not
    // copied into it, and a request without fields is recorded with empty details.
    std::vector<std::string> changed;
    if (body->display_name) changed.emplace_back("display_name");
    if (body->active) changed.emplace_back(*body->active ? "active=true" : "active=false");
    if (body->email) changed.emplace_back("email");
    audit_by_admin(state, *admin, "update", "user", body->id, joined(changed));
    return json_reply(OrderedJson{{"status", "updated"}});
}

// Deletes the row from users and records the name it had. The id comes from the query string, not
// from a body.
Result<Response> delete_user(AppState& state, Request& request) {
    auto query = decode_query<IdQuery>(request);
    if (!query) return std::move(query.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));
    // A missing id is not refused here but looked up as an empty text.
    const std::string id = query->id.value_or("");

    auto deleted = storage::with_transaction<std::string>(*state.pool, [&](SQLite::Database& db) -> Result<std::string> {
        // Tested in the same transaction as the deletion, so that two requests cannot each remove
        // one of the last two administrators.
        if (is_last_admin(db, id)) return fail(CoreError::validation("error.auth.last_admin_delete"));
        // RETURNING hands back the name of the deleted row, which the audit entry needs and which
        // could not be looked up afterwards. No row means that no such user existed.
        SQLite::Statement q(db, "DELETE FROM users WHERE id = ?1 RETURNING username");
        q.bind(1, id);
        if (!q.executeStep()) return fail(no_such_user(id));
        std::string username = q.getColumn(0).getString();
        // Runs the statement to its end so the deletion is finished; the name was copied before,
        // as the column is gone by then.
        while (q.executeStep()) {
        }
        return username;
    });
    if (!deleted) return fail(std::move(deleted.error()));

    audit_by_admin(state, *admin, "delete", "user", id, *deleted);
    return json_reply(OrderedJson{{"status", "deleted"}});
}

// Replaces the user's memberships in one company and leaves those in other companies as they are.
// An empty group list is valid and removes the user from all groups of that company, except where
// the last-administrator rule forbids it.
Result<Response> set_user_groups(AppState& state, Request& request) {
    auto body = decode_json_body<SetUserGroupsBody>(request);
    if (!body) return std::move(body.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));
    auto company = checked_company(state, request, body->company_id);
    if (!company) return fail(std::move(company.error()));

    auto replaced = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // Memberships have no foreign key: an unknown user would get orphan rows.
        if (!user_exists(db, body->user_id)) return fail(no_such_user(body->user_id));
        // Only the memberships of company "default" make an administrator: the last one
        // keeps that company's Admin group.
        if (*company == kSystemCompany && is_last_admin(db, body->user_id)) {
            // The Admin group is found by name, but the request lists ids, so its id is looked up
            // first.
            SQLite::Statement admin_group(db, "SELECT id FROM groups WHERE company_id = ?1 AND name = ?2");
            admin_group.bind(1, std::string(kSystemCompany));
            admin_group.bind(2, std::string(kAdminGroup));
            // Stays false if the company has no group of that name, and the change is then
            // refused. If several groups carry the name, keeping one of them is enough.
            bool keeps_admin = false;
            while (admin_group.executeStep()) {
                const std::string admin_id = admin_group.getColumn(0).getString();
                keeps_admin = keeps_admin || std::ranges::find(body->groups, admin_id) != body->groups.end();
            }
            if (!keeps_admin) return fail(CoreError::validation("error.auth.last_admin_demote"));
        }

        // Must come after the checks above and before the inserts. If a later step fails, the
        // transaction brings the old memberships back.
        SQLite::Statement clear(db, "DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2");
        clear.bind(1, *company);
        clear.bind(2, body->user_id);
        clear.exec();

        SQLite::Statement insert(db,
                                 "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)");
        SQLite::Statement known(db, "SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2");
        // With groups g1 and gX, where gX is unknown, g1 is inserted, gX fails the check, and the
        // rollback removes the new rows and restores the old ones. The caller never ends up with
        // half a list.
        for (const auto& group : body->groups) {
            insert.reset();
            insert.bind(1, *company);
            insert.bind(2, body->user_id);
            insert.bind(3, group);
            insert.exec();  // a company that does not exist is refused here
            // Looked up after the insert, so that an unknown company fails with its own error and
            // is not reported as an unknown group. The insert alone does not show whether the
            // group exists.
            known.reset();
            known.bind(1, *company);
            known.bind(2, group);
            // The part after "|" carries the offending id along with the message key.
            if (!known.executeStep()) return fail(CoreError::validation("error.user.unknown_group|group_id=" + group));
        }
        return {};
    });
    if (!replaced) return fail(std::move(replaced.error()));

    audit_by_admin(state, *admin, "set_groups", "user", body->user_id,
                   "company=" + *company + " groups=" + joined(body->groups));
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "updated";
    // Counts the ids as sent, so an id named twice counts twice.
    reply["groups"] = body->groups.size();
    return json_reply(reply);
}

// Replaces the user's whole list of companies; an empty list takes away every link. Group
// memberships are not touched here, as they live in user_groups and are changed through
// set_user_groups.
Result<Response> set_user_companies(AppState& state, Request& request) {
    auto body = decode_json_body<SetCompaniesBody>(request);
    if (!body) return std::move(body.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));

    std::vector<std::string> companies;
    for (const auto& requested : body->companies) {
        // The caller's right to each company is checked before the transaction opens, so a refusal
        // leaves the present links untouched.
        auto company = checked_company(state, request, requested);
        if (!company) return fail(std::move(company.error()));
        companies.push_back(std::move(*company));
    }

    // The whole list is replaced in one transaction; a company that does not exist fails
    // the request and leaves the user's access as it was.
    auto replaced = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // Without this test an unknown id would clear nothing, and with an empty list the request
        // would still report success.
        if (!user_exists(db, body->user_id)) return fail(no_such_user(body->user_id));
        SQLite::Statement clear(db, "DELETE FROM user_companies WHERE user_id = ?1");
        clear.bind(1, body->user_id);
        clear.exec();
        // In SQLite, OR IGNORE passes over duplicates but not over a broken foreign key. A company
        // named twice is therefore harmless, while an unknown one still raises an error.
        SQLite::Statement insert(db, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)");
        for (const auto& company : companies) {
            insert.reset();
            insert.bind(1, body->user_id);
            insert.bind(2, company);
            insert.exec();
        }
        return {};
    });
    if (!replaced) return fail(std::move(replaced.error()));

    audit_by_admin(state, *admin, "set_companies", "user", body->user_id, joined(companies));
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "updated";
    // The length of the list as sent, repeated names included, and not the number of rows written.
    reply["companies"] = body->companies.size();
    return json_reply(reply);
}

// Gives the user a random password chosen here, where set_user_password takes one from the
// administrator. The plain text is returned in this reply and only its hash is stored, so it
// cannot be shown a second time; a lost one needs another reset.
Result<Response> reset_user_password(AppState& state, Request& request) {
    auto body = decode_json_body<AdminResetPasswordBody>(request);
    if (!body) return std::move(body.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));

    // 12 lowercase hex digits, short enough to pass on by hand.
    const std::string temporary = random_temporary_password();
    auto hash = hash_password(temporary);
    if (!hash) return fail(std::move(hash.error()));
    // Also ends the user's sessions. An unknown user returns here as not found, before an audit
    // entry is written or the password is shown.
    if (auto stored = replace_password(state, body->user_id, *hash); !stored) return fail(std::move(stored.error()));

    append_audit_entry(state.pool, kSystemAuditCompany, "admin_reset_password", "user", body->user_id,
                       "by admin " + *admin);
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "password_reset";
    reply["temporary_password"] = temporary;
    reply["message"] = "Give this temporary password to the user. They should change it immediately.";
    return json_reply(reply);
}

// Stores the password the administrator chose and ends the user's sessions through
// replace_password. The reply holds a status only, since the caller already knows the password.
Result<Response> set_user_password(AppState& state, Request& request) {
    auto body = decode_json_body<ChangePasswordBody>(request);
    if (!body) return std::move(body.error());
    auto admin = require_admin_session(state, request.headers, kUsersKey);
    if (!admin) return fail(std::move(admin.error()));

    // Hashed before replace_password opens its transaction, so the database is not held up by the
    // hashing and a failure changes nothing.
    auto hash = hash_password(body->new_password);
    if (!hash) return fail(std::move(hash.error()));
    if (auto stored = replace_password(state, body->user_id, *hash); !stored) return fail(std::move(stored.error()));
    // Who set whose password, never the password: an account taken over this way is on record.
    audit_by_admin(state, *admin, "admin_set_password", "user", body->user_id, "by admin " + *admin);
    return json_reply(OrderedJson{{"status", "password_changed"}});
}

}  // namespace vorandel::api::auth_admin
