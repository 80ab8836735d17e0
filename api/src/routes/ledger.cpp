#include "vorandel/api/routes/ledger.hpp"

namespace vorandel::api {

Router build_ledger_router() { return Router{}; }

}  // namespace vorandel::api
