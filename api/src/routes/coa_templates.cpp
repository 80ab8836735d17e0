#include "vorandel/api/routes/coa_templates.hpp"

namespace vorandel::api {

Router build_coa_templates_router() { return Router{}; }

}  // namespace vorandel::api
