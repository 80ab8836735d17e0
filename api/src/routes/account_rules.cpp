#include "vorandel/api/routes/account_rules.hpp"

namespace vorandel::api {

Router build_account_rules_router() { return Router{}; }

}  // namespace vorandel::api
