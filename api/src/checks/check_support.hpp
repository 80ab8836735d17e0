#pragma once
// Helpers shared by the booking checks (internal to api/src/checks/).

#include <chrono>
#include <string>

#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::checks {

// `date` moved by `days` calendar days, written "%Y-%m-%d".
inline std::string shifted_date(const Date& date, int days) {
    return format_date(Date{std::chrono::sys_days(date) + std::chrono::days(days)});
}

}  // namespace vorandel::api::checks
