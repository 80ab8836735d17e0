#include "vorandel/api/routes/search.hpp"

namespace vorandel::api {

Result<Response> global_search(AppState& /*state*/, Request& /*request*/) { return Response::empty(404); }

}  // namespace vorandel::api
