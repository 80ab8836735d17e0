/*
 * Keeps a company's groups, with their permission keys and members, in SQLite. Groups are looked
 * up by company id and group id together, so another company's group counts as absent. The
 * functions that change rows do their checks and writes inside one storage::with_transaction call,
 * and the checks come first, so a refusal leaves the rows as they were. Several of those checks
 * protect the administrators' group, which must keep its name, its administration keys and at
 * least one member.
 */
#include "vorandel/api/access/groups_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "vorandel/api/permission_catalogue.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api {
namespace {

// NULL, like any other type that is not text, reads as an empty string, so a group without a
// description needs no special case.
std::string text_or_empty(const SQLite::Column& column) {
    return column.getType() == SQLITE_TEXT ? column.getString() : std::string();
}

// NULL and non-integer values count as false, and any integer other than 0 as true.
bool flag(const SQLite::Column& column) { return column.getType() == SQLITE_INTEGER && column.getInt64() != 0; }

std::int64_t count_or_zero(const SQLite::Column& column) {
    return column.getType() == SQLITE_INTEGER ? column.getInt64() : 0;
}

// Whether a group of this id exists in the company; with its system flag.
std::optional<bool> group_system_flag(SQLite::Database& db, const std::string& company, const std::string& group_id) {
    SQLite::Statement q(db, "SELECT is_system FROM groups WHERE company_id = ?1 AND id = ?2");
    q.bind(1, company);
    q.bind(2, group_id);
    // No row is kept apart from a row whose flag is false: existing_group turns the first into
    // NotFound and passes the second on as a value.
    if (!q.executeStep()) return std::nullopt;
    return flag(q.getColumn(0));
}

// The group's system flag; NotFound "Group" when the company has no such group.
Result<bool> existing_group(SQLite::Database& db, const std::string& company, const std::string& group_id) {
    const auto system = group_system_flag(db, company, group_id);
    if (!system) return std::unexpected(CoreError::not_found("Group", group_id));
    return *system;
}

// The keys the administrators' own group always keeps: with them its members give and
// take every other access.
constexpr std::array<std::string_view, 2> kAdministrationKeys = {"admin.users", "admin.groups"};

// The one refusal shared by renaming or deleting the administrators' group, dropping one of its
// needed keys and removing its last administrator.
CoreError would_leave_no_administrator() { return CoreError::validation("error.auth.last_admin_demote"); }

// Whether the group is the `Admin` group of company "default", whose members are the
// system's administrators.
bool is_administrators_group(SQLite::Database& db, const std::string& company, const std::string& group_id) {
    // A group with the same name in any other company has no special standing, so it is ruled out
    // before a query is run.
    if (company != kSystemCompany) return false;
    // The stored name decides, not the system flag. The answer therefore changes once a rename is
    // written, and update_group_fields has to ask before its UPDATE.
    SQLite::Statement q(db, "SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2 AND name = ?3");
    q.bind(1, company);
    q.bind(2, group_id);
    q.bind(3, std::string(kAdminGroup));
    return q.executeStep();
}

// Adds keys without removing existing ones, so replace_group_permissions clears the group first.
// It opens no transaction of its own and relies on the caller's to keep the group and its keys
// together.
void insert_known_keys(SQLite::Database& db, const std::string& company, const std::string& group_id,
                       const std::vector<std::string>& keys) {
    SQLite::Statement insert(db,
                             "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)");
    for (const auto& key : keys) {
        // A key the catalogue does not know is skipped without an error, so the stored set can be
        // smaller than the list given. Callers are not told which keys were left out.
        if (!is_known_permission_key(key)) continue;
        insert.bind(1, company);
        insert.bind(2, group_id);
        insert.bind(3, key);
        insert.exec();
        // SQLite accepts new bindings only on a reset statement, so this must come before the next
        // key is bound.
        insert.reset();
    }
}

}  // namespace

bool is_system_group_name(std::string_view name) {
    // The whole name is compared, case included, so a name that differs only in case is not a
    // reserved one.
    return std::ranges::find(SYSTEM_GROUPS, name) != SYSTEM_GROUPS.end();
}

Result<std::vector<GroupSummary>> list_company_groups(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<std::vector<GroupSummary>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<GroupSummary>> {
            // The counts are separate subqueries because joining both tables would multiply their
            // rows: a group with 3 members and 4 keys would yield 12 joined rows. This way a group
            // with neither is still listed, with zeros. System groups come first, then the others,
            // each part by name.
            SQLite::Statement q(
                db,
                "SELECT g.id, g.name, g.description, g.is_system, g.created_at, "
                "(SELECT COUNT(*) FROM user_groups ug WHERE ug.company_id = g.company_id AND ug.group_id = g.id) "
                "AS member_count, "
                "(SELECT COUNT(*) FROM group_permissions gp WHERE gp.company_id = g.company_id AND gp.group_id = g.id) "
                "AS perm_count FROM groups g WHERE g.company_id = ?1 ORDER BY g.is_system DESC, g.name ASC");
            q.bind(1, company_id);
            std::vector<GroupSummary> out;
            while (q.executeStep()) {
                GroupSummary g;
                g.id = q.getColumn(0).getString();
                g.name = q.getColumn(1).getString();
                g.description = text_or_empty(q.getColumn(2));
                g.is_system = flag(q.getColumn(3));
                g.created_at = q.getColumn(4).getString();
                g.member_count = count_or_zero(q.getColumn(5));
                g.permission_count = count_or_zero(q.getColumn(6));
                out.push_back(std::move(g));
            }
            return out;
        });
}

Result<std::optional<GroupDetail>> fetch_group(storage::Pool& pool, const std::string& company_id,
                                               const std::string& group_id) {
    return storage::with_connection<std::optional<GroupDetail>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<GroupDetail>> {
            // One read transaction, so the group, its keys and its members are one snapshot.
            SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
            SQLite::Statement q(db,
                                "SELECT id, name, description, is_system, created_at FROM groups "
                                "WHERE company_id = ?1 AND id = ?2");
            q.bind(1, company_id);
            q.bind(2, group_id);
            // An absent group is a successful, empty result here, not the NotFound that
            // existing_group gives. Returning without a commit makes the transaction's destructor
            // roll back, which loses nothing because only reads took place.
            if (!q.executeStep()) return std::optional<GroupDetail>{};
            GroupDetail g;
            g.id = q.getColumn(0).getString();
            g.name = q.getColumn(1).getString();
            g.description = text_or_empty(q.getColumn(2));
            g.is_system = flag(q.getColumn(3));
            g.created_at = q.getColumn(4).getString();

            SQLite::Statement keys(db,
                                   "SELECT permission_key FROM group_permissions WHERE company_id = ?1 "
                                   "AND group_id = ?2 ORDER BY permission_key");
            keys.bind(1, company_id);
            keys.bind(2, group_id);
            while (keys.executeStep()) g.permissions.push_back(keys.getColumn(0).getString());

            // The join lists only memberships whose user has a row in users, while member_count in
            // list_company_groups counts the rows of user_groups alone.
            SQLite::Statement members(db,
                                      "SELECT u.id, u.username, u.display_name FROM user_groups ug "
                                      "JOIN users u ON u.id = ug.user_id WHERE ug.company_id = ?1 "
                                      "AND ug.group_id = ?2 ORDER BY u.display_name");
            members.bind(1, company_id);
            members.bind(2, group_id);
            while (members.executeStep()) {
                g.members.push_back({members.getColumn(0).getString(), members.getColumn(1).getString(),
                                     members.getColumn(2).getString()});
            }
            snapshot.commit();
            return std::optional<GroupDetail>(std::move(g));
        });
}

Result<void> insert_group(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                          const std::string& name, const std::string& description,
                          const std::vector<std::string>& keys) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The group row goes in before its keys, so the key rows refer to a group that exists. The
        // id comes from the caller, and is_system is fixed at 0, so no system group can be created
        // this way.
        SQLite::Statement insert(
            db, "INSERT INTO groups (id, company_id, name, description, is_system) VALUES (?1, ?2, ?3, ?4, 0)");
        insert.bind(1, group_id);
        insert.bind(2, company_id);
        insert.bind(3, name);
        insert.bind(4, description);
        insert.exec();
        insert_known_keys(db, company_id, group_id, keys);
        return {};
    });
}

Result<void> update_group_fields(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& description) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        auto system = existing_group(db, company_id, group_id);
        if (!system) return std::unexpected(std::move(system.error()));
        // Only a group without the system flag is refused a reserved name. A system group passes,
        // so a request that repeats its present name along with a new description is accepted.
        if (name && !*system && is_system_group_name(*name)) {
            return std::unexpected(CoreError::validation("error.group.reserved_name"));
        }
        // Administrators are the members of the group of this name: under another name
        // the group would make nobody one.
        if (name && *name != kAdminGroup && is_administrators_group(db, company_id, group_id)) {
            return std::unexpected(would_leave_no_administrator());
        }
        // COALESCE keeps the stored column where its parameter is NULL. A new name without a
        // description thus changes the name alone, whereas an empty description is a value and
        // overwrites the old text. updated_at moves in either case.
        SQLite::Statement q(db,
                            "UPDATE groups SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
                            "updated_at = datetime('now') WHERE company_id = ?3 AND id = ?4");
        storage::bind_optional(q, 1, name);
        storage::bind_optional(q, 2, description);
        q.bind(3, company_id);
        q.bind(4, group_id);
        q.exec();
        return {};
    });
}

Result<void> delete_company_group(storage::Pool& pool, const std::string& company_id, const std::string& group_id) {
    // The system flag is read inside the deleting transaction, so it cannot change between.
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        auto system = existing_group(db, company_id, group_id);
        if (!system) return std::unexpected(std::move(system.error()));
        if (*system) return std::unexpected(CoreError::validation("error.group.system_protected"));
        // Tested in addition to the system flag, so the administrators' group cannot be deleted
        // even if its row lacks that flag.
        if (is_administrators_group(db, company_id, group_id)) return std::unexpected(would_leave_no_administrator());
        // Keys and memberships go before the group itself, so no row refers to a deleted group at
        // any step. All three statements take the company as ?1 and the group as ?2, which lets
        // one loop bind them.
        for (const char* sql : {"DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
                                "DELETE FROM user_groups WHERE company_id = ?1 AND group_id = ?2",
                                "DELETE FROM groups WHERE company_id = ?1 AND id = ?2"}) {
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            q.bind(2, group_id);
            q.exec();
        }
        return {};
    });
}

Result<void> replace_group_permissions(storage::Pool& pool, const std::string& company_id,
                                       const std::string& group_id, const std::vector<std::string>& keys) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Only existence matters here: a system group's keys may be replaced too, so the flag's
        // value is not looked at.
        if (auto system = existing_group(db, company_id, group_id); !system) {
            return std::unexpected(std::move(system.error()));
        }
        if (is_administrators_group(db, company_id, group_id)) {
            for (const std::string_view needed : kAdministrationKeys) {
                // The requested list is examined before anything is deleted. A list with
                // "admin.users" but not "admin.groups" is refused, whatever else it holds.
                if (std::ranges::find(keys, needed) == keys.end()) return std::unexpected(would_leave_no_administrator());
            }
        }
        // The new list replaces the old one completely: a key that is not repeated is lost, and an
        // empty list leaves an ordinary group without permissions.
        SQLite::Statement clear(db, "DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2");
        clear.bind(1, company_id);
        clear.bind(2, group_id);
        clear.exec();
        insert_known_keys(db, company_id, group_id, keys);
        return {};
    });
}

Result<void> add_group_member(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                              const std::string& user_id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        if (auto system = existing_group(db, company_id, group_id); !system) {
            return std::unexpected(std::move(system.error()));
        }
        SQLite::Statement user(db, "SELECT 1 FROM users WHERE id = ?1");
        user.bind(1, user_id);
        // Looked up first, so that an unknown id is answered with NotFound "User" and the insert
        // is not attempted.
        if (!user.executeStep()) return std::unexpected(CoreError::not_found("User", user_id));
        // OR IGNORE skips a row that would break a uniqueness rule and reports no error, so the
        // caller does not learn whether the membership was new.
        SQLite::Statement q(db, "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)");
        q.bind(1, company_id);
        q.bind(2, user_id);
        q.bind(3, group_id);
        q.exec();
        return {};
    });
}

Result<bool> remove_group_member(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                                 const std::string& user_id) {
    // The last-administrator test and the removal are one transaction: of two requests that
    // each take out one of the last two administrators, the second sees the first's change.
    return storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        // is_last_admin is asked only for the administrators' group; any other group may lose its
        // last member.
        if (is_administrators_group(db, company_id, group_id) && is_last_admin(db, user_id)) {
            return std::unexpected(would_leave_no_administrator());
        }
        SQLite::Statement q(db, "DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3");
        q.bind(1, company_id);
        q.bind(2, user_id);
        q.bind(3, group_id);
        // exec returns the number of deleted rows. False therefore means there was no such
        // membership, and an unknown group or user gives the same false instead of NotFound.
        return q.exec() > 0;
    });
}

}  // namespace vorandel::api
