/*
 * Builds the booking-template routes as a Router for the caller to nest under a prefix.
 */
#pragma once

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_booking_templates_router();

}  // namespace vorandel::api
