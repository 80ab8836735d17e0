#include "vorandel/api/routes/journals.hpp"

namespace vorandel::api {

Router build_journals_router() { return Router{}; }

}  // namespace vorandel::api
