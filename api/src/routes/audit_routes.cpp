#include "vorandel/api/routes/audit_routes.hpp"

namespace vorandel::api {

Router build_audit_router() { return Router{}; }

}  // namespace vorandel::api
