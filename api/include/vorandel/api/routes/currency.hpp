#pragma once
// The routes under /api/v1/currency: exchange rates, conversion, managed currencies,
// the exchange-rate service and the revaluation of open foreign-currency items.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_currency_router();

}  // namespace vorandel::api
