/*
 * Parses and formats calendar dates and timestamps. The put_ helpers append to a string owned by
 * the caller, and put_utc supplies the common part of the SQL and RFC 3339 forms. Those two and
 * today_utc work in UTC, while local_today and format_local_time follow the time zone of the
 * process.
 */
#include "vorandel/ledger/dates.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel {
namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Does no bounds check: the caller must make sure that pos + count lies within the text, as
    // parse_date does by testing the length first.
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Pads with zeros to `width` but never cuts a longer value: 7 at width 2 gives 07. The digits come
// out lowest first, so they are buffered and then appended in reverse; ten places hold any 32-bit
// value.
void put_digits(std::string& out, unsigned value, int width) {
    char buf[10];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 10);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

void put_date(std::string& out, const Date& date) {
    // The sign is written separately because put_digits takes unsigned values: year -5 becomes
    // -0005.
    const int y = static_cast<int>(date.year());
    if (y < 0) out.push_back('-');
    put_digits(out, static_cast<unsigned>(y < 0 ? -y : y), 4);
    out.push_back('-');
    put_digits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    put_digits(out, static_cast<unsigned>(date.day()), 2);
}

// "YYYY-MM-DD<sep>HH:MM:SS" of the UTC civil time; returns the sub-second part in nanoseconds.
std::int64_t put_utc(std::string& out, SysTime t, char separator) {
    const auto ns = floor<nanoseconds>(t);
    const auto day = floor<days>(ns);  // floor, so instants before 1970 land on the right day
    put_date(out, Date{day});
    out.push_back(separator);
    // Since `day` was floored, the difference lies between zero and 24 hours, so the casts to
    // unsigned below lose nothing.
    const hh_mm_ss<nanoseconds> time{ns - day};
    put_digits(out, static_cast<unsigned>(time.hours().count()), 2);
    out.push_back(':');
    put_digits(out, static_cast<unsigned>(time.minutes().count()), 2);
    out.push_back(':');
    put_digits(out, static_cast<unsigned>(time.seconds().count()), 2);
    return time.subseconds().count();
}

}  // namespace

std::optional<Date> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto y = read_digits(text, 0, 4);
    const auto m = read_digits(text, 5, 2);
    const auto d = read_digits(text, 8, 2);
    if (!y || !m || !d) return std::nullopt;
    const Date date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // Digits in the right places may still name no real day, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Explains a text that parse_date has refused. It does not test the calendar itself, so any text
// of the right shape and length ends at the last answer.
std::string date_fault(std::string_view text) {
    // Shape first: YYYY-MM-DD with digits where digits belong.
    const char* shape = "dddd-dd-dd";
    for (std::size_t i = 0; i < text.size() && i < 10; ++i) {
        const bool want_digit = shape[i] == 'd';
        const bool is_digit = text[i] >= '0' && text[i] <= '9';
        if (want_digit != is_digit || (!want_digit && text[i] != '-')) return "input contains invalid characters";
    }
    // A wrong character among the first ten is reported before a wrong length: 2024-1-05 has
    // invalid characters, 2024-01 ends too early.
    if (text.size() < 10) return "premature end of input";
    if (text.size() > 10) return "trailing input";
    return "input is out of range";
}

std::string format_date(const Date& date) {
    std::string out;
    out.reserve(10);
    put_date(out, date);
    return out;
}

Date last_day_of(year_month month) { return Date{year_month_day_last{month.year(), month_day_last{month.month()}}}; }

Date today_utc() { return Date{floor<days>(system_clock::now())}; }

// Takes the local day by way of text, and falls back to the UTC day when the local time cannot be
// formatted or read back.
Date local_today() {
    const auto today = parse_date(format_local_time(system_clock::now(), "%Y-%m-%d"));
    return today ? *today : today_utc();
}

// Drops the fraction without rounding, so 12:00:59.9 stays at second 59.
std::string format_sql_timestamp(SysTime t) {
    std::string out;
    out.reserve(19);
    put_utc(out, t, ' ');
    return out;
}

std::string format_rfc3339(SysTime t) {
    std::string out;
    out.reserve(35);
    const std::int64_t fraction = put_utc(out, t, 'T');
    // Uses the shortest of 3, 6 or 9 digits that is exact, and none for a whole second:
    // 500,000,000 ns gives .500 and 250,000 ns gives .000250. The zero padding keeps the value
    // right.
    if (fraction != 0) {
        out.push_back('.');
        if (fraction % 1'000'000 == 0) {
            put_digits(out, static_cast<unsigned>(fraction / 1'000'000), 3);
        } else if (fraction % 1'000 == 0) {
            put_digits(out, static_cast<unsigned>(fraction / 1'000), 6);
        } else {
            put_digits(out, static_cast<unsigned>(fraction), 9);
        }
    }
    out += "+00:00";
    return out;
}

std::string format_local_time(SysTime t, const char* strftime_pattern) {
    if (strftime_pattern == nullptr || *strftime_pattern == '\0') return {};
    // Floored, so that a fraction before 1970 belongs to the earlier second, as in put_utc.
    const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(t).time_since_epoch().count());
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    std::string out;
    // strftime reports 0 both for "buffer too small" and for an empty result; stop growing at 64 KiB.
    for (std::size_t capacity = 128; capacity <= 65536; capacity *= 2) {
        out.resize(capacity);
        const std::size_t written = std::strftime(out.data(), out.size(), strftime_pattern, &local);
        if (written > 0) {
            out.resize(written);
            return out;
        }
    }
    // Reached after ten attempts, also when the pattern validly yields no text; callers cannot
    // tell the two apart.
    return {};
}

}  // namespace vorandel
