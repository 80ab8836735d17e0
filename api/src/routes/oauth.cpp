#include "vorandel/api/routes/oauth.hpp"

namespace vorandel::api {

Router build_oauth_router() { return Router{}; }

}  // namespace vorandel::api
