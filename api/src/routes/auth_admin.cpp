#include "vorandel/api/routes/auth_admin.hpp"

namespace vorandel::api {

void add_user_admin_routes(Router& /*router*/) {}

}  // namespace vorandel::api
