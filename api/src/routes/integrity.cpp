#include "vorandel/api/routes/integrity.hpp"

namespace vorandel::api {

Router build_integrity_router() { return Router{}; }

}  // namespace vorandel::api
