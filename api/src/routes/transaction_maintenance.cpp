#include "vorandel/api/routes/transaction_maintenance.hpp"

namespace vorandel::api {

void add_transaction_maintenance_routes(Router& /*router*/) {}
Router build_number_control_router() { return Router{}; }

}  // namespace vorandel::api
