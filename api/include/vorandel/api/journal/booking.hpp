#pragma once
// Dates of bookings built from simple rows. Bookings themselves are stored through the
// booking gate (booking_gate.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::api::journal {

// A "%Y-%m-%d" booking date of a simple booking row: a four-digit year, a month and a day
// of one or two digits each, and a real calendar day; nothing before or after. The error
// is the reason that follows "invalid date '<text>': " in the row's refusal.
std::expected<Date, std::string> parse_row_date(std::string_view text);

// The calendar year and month of a date, as bookings built from a bare date carry them.
std::int32_t calendar_year(const Date& date);
std::uint8_t calendar_month(const Date& date);

}  // namespace vorandel::api::journal
