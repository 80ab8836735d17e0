#pragma once
// The one strict date and time-stamp reader/writer shared by every module.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel {

using Date = std::chrono::year_month_day;
using SysTime = std::chrono::system_clock::time_point;

// Strict "%Y-%m-%d": exactly 4 digits, "-", 2 digits, "-", 2 digits, and a real
// calendar day (2024-02-30 and 2023-02-29 are refused). Nothing before or after.
std::optional<Date> parse_date(std::string_view text);

// Why a text is no such date, as every reader of dates names it: "input contains invalid
// characters", "premature end of input", "trailing input" or "input is out of range".
std::string date_fault(std::string_view text);

// The last day of a month.
Date last_day_of(std::chrono::year_month month);

// "%Y-%m-%d" with zero padding (years 0..9999).
std::string format_date(const Date& date);

// Today's date in UTC.
Date today_utc();

// Today's date in the server's local time zone (the day a write happens, as its user reads it).
Date local_today();

// The civil date and time in UTC as "%Y-%m-%d %H:%M:%S" (column defaults, audit stamps).
std::string format_sql_timestamp(SysTime t);

// RFC 3339 in UTC with the offset written "+00:00" and a "T" between date and time;
// a fraction of the second only when it is not zero, with 3, 6 or 9 digits, the fewest
// that give it exactly (2025-03-31T14:05:09+00:00, 2025-03-31T14:05:09.120+00:00).
std::string format_rfc3339(SysTime t);

// Local wall-clock time formatted with a strftime pattern (file names of backups and restores).
std::string format_local_time(SysTime t, const char* strftime_pattern);

}  // namespace vorandel
