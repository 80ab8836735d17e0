#include "vorandel/api/routes/auth.hpp"

namespace vorandel::api {

Router build_auth_router() { return Router{}; }

}  // namespace vorandel::api
