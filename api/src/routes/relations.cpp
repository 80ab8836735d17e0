#include "vorandel/api/routes/relations.hpp"

namespace vorandel::api {

Router build_relations_router() { return Router{}; }

}  // namespace vorandel::api
