#include "vorandel/api/routes.hpp"

#include "vorandel/api/middleware.hpp"
#include "vorandel/api/routes/periods.hpp"

namespace vorandel::api {

void mount_routes(Router& router) {
    // Route modules in the order of the API's route table.
    router.nest("/api/v1/periods", build_periods_router());
}

std::vector<Middleware> api_middlewares() { return {authenticate_request, record_request_audit}; }

}  // namespace vorandel::api
