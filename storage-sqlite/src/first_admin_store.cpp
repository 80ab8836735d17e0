/*
 * Sets up the administrator of an empty database in one transaction: it counts the users, does
 * nothing if there is one, and otherwise inserts the user, its company access and its group
 * membership under one fresh id. The insert takes its form from whether the users table has a role
 * column. A missing Admin group does not undo the user; it is remembered in a flag and logged once
 * the transaction has succeeded.
 */
#include "vorandel/storage/first_admin_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <uuid/uuid.h>

namespace vorandel::storage {

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters of UUID text and the closing zero that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text);
}

bool users_have_role_column(SQLite::Database& db) {
    try {
        return db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'").getInt64() > 0;
    } catch (const std::exception&) {
        // A failed look-up counts as no role column, so the insert then leaves the role out.
        return false;
    }
}

Result<bool> any_user_exists(Pool& pool) {
    return with_connection<bool>(pool, [](SQLite::Database& db) -> Result<bool> {
        return db.execAndGet("SELECT EXISTS (SELECT 1 FROM users)").getInt64() != 0;
    });
}

Result<void> ensure_admin_user(Pool& pool, std::string_view username, std::string_view password_hash) {
    // One transaction: an administrator without its company access or its Admin group
    // would never be repaired, because later starts find a user and change nothing.
    bool linked_to_admin_group = true;
    // Tells a user made here from the early return on existing users, which is a success too.
    bool created = false;
    auto r = with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM users");
        if (!count.executeStep()) return std::unexpected(CoreError::storage("SELECT COUNT(*) FROM users gave no row"));
        if (count.getColumn(0).getInt64() != 0) return {};

        const std::string id = new_uuid_v4();
        SQLite::Statement insert(
            db, users_have_role_column(db)
                    ? "INSERT INTO users (id, username, password_hash, display_name, role) "
                      "VALUES (?1, ?2, ?3, ?4, 'Admin')"
                    : "INSERT INTO users (id, username, password_hash, display_name) VALUES (?1, ?2, ?3, ?4)");
        // Both forms of the insert number their parameters alike, so these four binds serve either
        // one.
        insert.bind(1, id);
        insert.bind(2, std::string(username));
        insert.bind(3, std::string(password_hash));
        insert.bind(4, "Administrator");
        insert.exec();

        SQLite::Statement company(db, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, 'default')");
        company.bind(1, id);
        company.exec();

        SQLite::Statement group(db,
                                "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                                "SELECT 'default', ?1, id FROM groups "
                                "WHERE company_id = 'default' AND name = 'Admin' AND is_system = 1");
        group.bind(1, id);
        // exec gives the number of rows inserted: 0 when the SELECT finds no Admin group.
        linked_to_admin_group = group.exec() > 0;
        created = true;
        return {};
    });
    if (r && created && !linked_to_admin_group) {
        spdlog::warn(
            "The first administrator was created without membership of the Admin group of company 'default': "
            "that group does not exist");
    }
    return r;
}

}  // namespace vorandel::storage
