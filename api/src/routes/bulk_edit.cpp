#include "vorandel/api/routes/bulk_edit.hpp"

namespace vorandel::api {

Router build_bulk_edit_router() { return Router{}; }

}  // namespace vorandel::api
