/*
 * Offers transaction maintenance in two ways: one function adds routes to an existing Router under
 * that router's prefix, the other returns a separate number-control Router to nest.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

void add_transaction_maintenance_routes(Router& router);
Router build_number_control_router();

}  // namespace vorandel::api
