#include "vorandel/api/auth_admin/gate.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <optional>

#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::auth_admin {

Result<std::string> require_admin_session(const AppState& state, const Headers& headers,
                                          std::string_view permission_key) {
    return require_global_permission(state, headers, permission_key);
}

bool holds_global_permission(const AppState& state, std::string_view user_id, std::string_view permission_key) {
    // A key set that cannot be read is empty: the request is refused.
    return load_user_permission_keys(state.pool, kSystemCompany, user_id).contains(std::string(permission_key));
}

bool is_last_admin(SQLite::Database& db, std::string_view user_id) {
    SQLite::Statement member(db,
                             "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
                             "AND g.id = ug.group_id WHERE ug.user_id = ?1 AND ug.company_id = ?2 "
                             "AND g.name = ?3 LIMIT 1");
    member.bind(1, std::string(user_id));
    member.bind(2, std::string(kSystemCompany));
    member.bind(3, std::string(kAdminGroup));
    if (!member.executeStep()) return false;

    SQLite::Statement others(db,
                             "SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_groups ug ON ug.user_id = u.id "
                             "JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
                             "WHERE u.active = 1 AND ug.company_id = ?2 AND g.name = ?3 AND u.id != ?1");
    others.bind(1, std::string(user_id));
    others.bind(2, std::string(kSystemCompany));
    others.bind(3, std::string(kAdminGroup));
    others.executeStep();
    return others.getColumn(0).getInt64() == 0;
}

}  // namespace vorandel::api::auth_admin
