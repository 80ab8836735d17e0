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

}  // namespace vorandel::api::auth_admin
