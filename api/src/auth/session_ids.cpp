#include "vorandel/api/auth/session_ids.hpp"

#include "vorandel/api/auth_admin/secrets.hpp"

namespace vorandel::api {

std::string session_digest(std::string_view session_id) { return auth_admin::sha256_hex(session_id); }

}  // namespace vorandel::api
