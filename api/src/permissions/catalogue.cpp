#include "vorandel/api/permission_catalogue.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <string>

#include "vorandel/api/permissions.hpp"
#include "vorandel/storage/first_admin_store.hpp"

namespace vorandel::api {

namespace {

// Every key except deletion of bookings and the administration of users, groups,
// companies, API keys and settings; the audit log stays readable.
bool is_boekhouder_default_key(std::string_view key) {
    return key != "booking.delete" && key != "admin.users" && key != "admin.groups" && key != "admin.companies" &&
           key != "admin.api_keys" && key != "admin.settings";
}

std::string new_group_id() {
    std::string id = "grp_";
    for (char c : storage::new_uuid_v4()) {
        if (c != '-') id.push_back(c);
    }
    return id;
}

// The id of the company's group with this name, if any.
std::optional<std::string> find_group(SQLite::Database& db, std::string_view company_id, std::string_view name) {
    SQLite::Statement q(db, "SELECT id FROM groups WHERE company_id = ?1 AND name = ?2");
    q.bind(1, std::string(company_id));
    q.bind(2, std::string(name));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
}

}  // namespace

std::vector<std::string_view> default_group_permissions(std::string_view group_name) {
    std::vector<std::string_view> keys;
    if (group_name == "Admin") {
        for (const auto& p : ALL_PERMISSIONS) keys.push_back(p.key);
    } else if (group_name == "Boekhouder") {
        for (const auto& p : ALL_PERMISSIONS) {
            if (is_boekhouder_default_key(p.key)) keys.push_back(p.key);
        }
    } else if (group_name == "Readonly") {
        keys = {"report.view", "report.export"};
    } else if (group_name == "Api") {
        keys = {"booking.create", "booking.update",   "report.view",
                "report.export",  "relations.manage", "integration.confirm"};
    } else if (group_name == "Klant") {
        keys = {"client.view", "client.upload", "client.tag_private", "report.view", "report.export"};
    }
    return keys;
}

bool is_known_permission_key(std::string_view key) {
    return std::ranges::any_of(ALL_PERMISSIONS, [&](const PermissionDef& p) { return p.key == key; });
}

Result<void> seed_company_system_groups(SQLite::Database& db, std::string_view company_id) {
    try {
        for (const std::string_view name : SYSTEM_GROUPS) {
            // A group that exists keeps the rights its administrators gave it.
            if (find_group(db, company_id, name)) continue;
            const std::string group_id = new_group_id();
            SQLite::Statement create(
                db, "INSERT INTO groups (id, company_id, name, description, is_system) VALUES (?1, ?2, ?3, ?4, 1)");
            create.bind(1, group_id);
            create.bind(2, std::string(company_id));
            create.bind(3, std::string(name));
            create.bind(4, std::string(system_group_description(name)));
            create.exec();

            SQLite::Statement grant(
                db, "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)");
            for (const std::string_view key : default_group_permissions(name)) {
                grant.bind(1, std::string(company_id));
                grant.bind(2, group_id);
                grant.bind(3, std::string(key));
                grant.exec();
                grant.reset();
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(storage::storage_error_from(e));
    }
    return {};
}

Result<void> seed_permissions(storage::Pool& pool) {
    // The `permissions` table holds every key this installation's catalogue has had: a
    // catalogue key missing from it is new with this build. A new key goes to the Admin
    // group of every company, in the same transaction that records it as known, so it is
    // granted exactly once and never again after an administrator took it away.
    auto catalogue = storage::with_transaction<void>(pool, [](SQLite::Database& db) -> Result<void> {
        SQLite::Statement known(db, "SELECT 1 FROM permissions WHERE key = ?1");
        SQLite::Statement to_admins(db,
                                    "INSERT OR IGNORE INTO group_permissions (company_id, group_id, permission_key) "
                                    "SELECT g.company_id, g.id, ?1 FROM groups g JOIN companies c ON c.id = g.company_id "
                                    "WHERE g.name = ?2");
        SQLite::Statement record(db,
                                 "INSERT OR REPLACE INTO permissions (key, namespace, description) VALUES (?1, ?2, ?3)");
        for (const auto& p : ALL_PERMISSIONS) {
            known.reset();
            known.bind(1, std::string(p.key));
            if (!known.executeStep()) {
                to_admins.reset();
                to_admins.bind(1, std::string(p.key));
                to_admins.bind(2, std::string(kAdminGroup));
                to_admins.exec();
            }
            record.reset();
            record.bind(1, std::string(p.key));
            record.bind(2, std::string(p.namespace_));
            record.bind(3, std::string(p.description));
            record.exec();
        }
        return {};
    });
    if (!catalogue) return catalogue;

    // A failed read of the companies is reported, not taken as "no companies".
    auto companies = storage::with_connection<std::vector<std::string>>(
        pool, [](SQLite::Database& db) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            SQLite::Statement q(db, "SELECT id FROM companies");
            while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
            return ids;
        });
    if (!companies) return std::unexpected(std::move(companies.error()));

    // Each company in one transaction, so a group is never made with part of its grants.
    for (const auto& company_id : *companies) {
        auto r = storage::with_transaction<void>(
            pool, [&](SQLite::Database& db) { return seed_company_system_groups(db, company_id); });
        if (!r) return r;
    }
    return {};
}

Result<bool> migrate_legacy_roles_once(storage::Pool& pool) {
    return storage::with_transaction<bool>(pool, [](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement marker(db, "SELECT 1 FROM settings WHERE company_id = 'system' AND key = ?1");
        marker.bind(1, std::string(kLegacyRolesMigratedKey));
        if (marker.executeStep()) return false;

        const bool has_role =
            db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'").getInt64() > 0;
        if (has_role) {
            // Users with access to a company but no group there.
            db.exec(
                "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                "SELECT uc.company_id, u.id, g.id FROM users u "
                "JOIN user_companies uc ON uc.user_id = u.id "
                "JOIN companies c ON c.id = uc.company_id "
                "JOIN groups g ON g.company_id = uc.company_id AND g.is_system = 1 AND g.name = u.role "
                "WHERE u.active = 1 AND NOT EXISTS (SELECT 1 FROM user_groups ug "
                "WHERE ug.company_id = uc.company_id AND ug.user_id = u.id)");
            // Users with neither companies nor groups join company 'default'.
            db.exec(
                "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                "SELECT g.company_id, u.id, g.id FROM users u "
                "JOIN companies c ON c.id = 'default' "
                "JOIN groups g ON g.company_id = c.id AND g.is_system = 1 AND g.name = u.role "
                "WHERE u.active = 1 "
                "AND NOT EXISTS (SELECT 1 FROM user_companies uc WHERE uc.user_id = u.id) "
                "AND NOT EXISTS (SELECT 1 FROM user_groups ug WHERE ug.user_id = u.id)");
        }

        SQLite::Statement done(db,
                               "INSERT INTO settings (company_id, key, value, description) "
                               "VALUES ('system', ?1, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), ?2)");
        done.bind(1, std::string(kLegacyRolesMigratedKey));
        done.bind(2,
                  "Time at which the users' legacy roles were turned into group memberships; while this row exists "
                  "that conversion does not run again.");
        done.exec();
        return true;
    });
}

}  // namespace vorandel::api
