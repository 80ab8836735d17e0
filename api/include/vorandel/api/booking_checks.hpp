#pragma once
// The booking checks run after a booking is stored; each finding is a warning. Until the
// checks exist no booking gets a warning.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::api {

struct BookingWarning {
    std::string check_name;
    std::string severity;
    std::string message_key;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
};
nlohmann::ordered_json to_json(const BookingWarning& w);

// The warnings the switched-on checks find for a stored booking; never fails its caller.
std::vector<BookingWarning> run_booking_checks(const AppState& state, const Transaction& transaction);

}  // namespace vorandel::api
