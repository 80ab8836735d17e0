#pragma once
// The anomaly review routes under /api/v1/anomalies: the list of bookings with
// statistical anomalies (GET /) and the dismissal of one kind for one booking (POST /dismiss).

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_anomalies_router();

}  // namespace vorandel::api
