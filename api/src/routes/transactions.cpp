#include "vorandel/api/routes/transactions.hpp"

namespace vorandel::api {

Router build_transactions_router() { return Router{}; }

}  // namespace vorandel::api
