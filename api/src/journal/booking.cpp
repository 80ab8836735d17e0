/*
 * Reads a year-month-day text into a checked calendar date and gives a date's year and month as
 * plain integers. The parser walks the text once from left to right and stops at the first part
 * that does not fit.
 */
#include "vorandel/api/journal/booking.hpp"

#include <optional>
#include <string>

namespace vorandel::api::journal {

std::int32_t calendar_year(const Date& date) { return static_cast<std::int32_t>(static_cast<int>(date.year())); }

std::uint8_t calendar_month(const Date& date) { return static_cast<std::uint8_t>(static_cast<unsigned>(date.month())); }

// Month and day may have one or two digits, so 2024-2-9 is accepted; spaces and signs are not.
std::expected<Date, std::string> parse_row_date(std::string_view text) {
    // Moves the shared position past at most max digits. The excess stays for the next check:
    // 20245-01-01 reads 2024 and then fails on the missing dash.
    auto digits = [&](std::size_t& i, std::size_t min, std::size_t max) -> std::optional<unsigned> {
        std::size_t n = 0;
        unsigned value = 0;
        while (i < text.size() && n < max && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++n;
        }
        if (n < min) return std::nullopt;
        return value;
    };
    std::size_t i = 0;
    const auto y = digits(i, 4, 4);
    if (!y) return std::unexpected(std::string("expected a four-digit year"));
    if (i >= text.size() || text[i] != '-') return std::unexpected(std::string("expected '-' after the year"));
    ++i;
    const auto m = digits(i, 1, 2);
    if (!m) return std::unexpected(std::string("expected a month"));
    if (i >= text.size() || text[i] != '-') return std::unexpected(std::string("expected '-' after the month"));
    ++i;
    const auto d = digits(i, 1, 2);
    if (!d) return std::unexpected(std::string("expected a day"));
    if (i != text.size()) return std::unexpected(std::string("trailing input after the day"));
    const Date date{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m}, std::chrono::day{*d}};
    // Digit counts alone let 2024-02-30 through; this check refuses it.
    if (!date.ok()) return std::unexpected(std::string("no such calendar day"));
    return date;
}

}  // namespace vorandel::api::journal
