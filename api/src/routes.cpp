#include "vorandel/api/routes.hpp"

namespace vorandel::api {

void mount_routes(Router& /*router*/) {
    // Route modules are mounted here, in the order of the API's route table, once the
    // authentication middleware guards them.
}

std::vector<Middleware> api_middlewares() { return {}; }

}  // namespace vorandel::api
