#include "vorandel/api/booking_checks.hpp"

namespace vorandel::api {

nlohmann::ordered_json to_json(const BookingWarning& w) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["check_name"] = w.check_name;
    o["severity"] = w.severity;
    o["message_key"] = w.message_key;
    o["params"] = w.params;
    return o;
}

std::vector<BookingWarning> run_booking_checks(const AppState& /*state*/, const Transaction& /*transaction*/) {
    return {};
}

}  // namespace vorandel::api
