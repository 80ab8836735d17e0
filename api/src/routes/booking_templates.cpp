#include "vorandel/api/routes/booking_templates.hpp"

namespace vorandel::api {

Router build_booking_templates_router() { return Router{}; }

}  // namespace vorandel::api
