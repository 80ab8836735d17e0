#include "vorandel/api/routes/groups.hpp"

namespace vorandel::api {

Router build_groups_router() { return Router{}; }

}  // namespace vorandel::api
