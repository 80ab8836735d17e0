/*
 * Checks strict date parsing and the UTC and local text forms of a point in time. Most formatting
 * tests build their input with at(), one fixed instant plus a fraction, so the expected texts
 * differ in the part under test. The local tests change the TZ variable of the whole process,
 * which the LocalTime fixture puts back after each of them.
 */
#include "vorandel/ledger/dates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel {
namespace {

using namespace std::chrono;

// 2025-03-31 14:05:09 UTC plus a fraction.
SysTime at(nanoseconds fraction = nanoseconds{0}) {
    return SysTime{sys_days{year{2025} / March / 31} + hours{14} + minutes{5} + seconds{9} + fraction};
}

TEST(Dates, ParsesRealCalendarDaysAndFormatsThemBack) {
    // Covers leap days, including 2000, which is divisible by 400, and both ends of the four-digit
    // year range.
    for (const std::string_view text :
         {"2024-02-29", "2000-02-29", "2023-12-31", "2024-01-01", "2024-04-30", "0001-01-01", "9999-12-31"}) {
        const auto date = parse_date(text);
        ASSERT_TRUE(date.has_value()) << text;
        EXPECT_EQ(format_date(*date), text);
    }
    EXPECT_EQ(parse_date("2024-03-07"), (Date{year{2024}, month{3}, day{7}}));
    EXPECT_EQ(format_date(Date{year{5}, month{3}, day{7}}), "0005-03-07");
}

TEST(Dates, RefusesEverythingElse) {
    // 1900 is no leap year, being divisible by 100 but not by 400. The other texts break the day
    // range, the fixed width, the separators or the digits.
    for (const std::string_view text : {
             "2023-02-29", "1900-02-29", "2024-02-30", "2024-04-31", "2024-13-01", "2024-00-10", "2024-01-00",
             "2024-01-32", "2024-1-01", "2024-01-1", "24-01-01", " 2024-01-01", "2024-01-01 ", "2024-01-01T00:00",
             "2024/01/01", "20240101", "2024-0a-01", "+024-01-01", "2024-+1-01", "", "2024-01-01\n"}) {
        EXPECT_FALSE(parse_date(text).has_value()) << '"' << text << '"';
    }
}

TEST(Dates, TodayIsTheUtcDate) {
    // The clock is read on both sides of the call, so the test still holds when midnight UTC
    // passes in between.
    const Date before{floor<days>(system_clock::now())};
    const Date today = today_utc();
    const Date after{floor<days>(system_clock::now())};
    EXPECT_TRUE(today == before || today == after);
}

TEST(Dates, SqlTimestampDropsTheFractionAndFloorsBeforeTheEpoch) {
    EXPECT_EQ(format_sql_timestamp(at(milliseconds{999})), "2025-03-31 14:05:09");
    EXPECT_EQ(format_sql_timestamp(SysTime{}), "1970-01-01 00:00:00");
    // Half a second before the epoch belongs to second -1. Cutting toward zero would give
    // 1970-01-01 00:00:00 instead.
    EXPECT_EQ(format_sql_timestamp(SysTime{} - milliseconds{500}), "1969-12-31 23:59:59");
    EXPECT_EQ(format_sql_timestamp(SysTime{sys_days{year{2024} / February / 29}} + hours{23} + minutes{59} +
                                   seconds{59}),
              "2024-02-29 23:59:59");
}

TEST(Dates, Rfc3339WritesTheShortestExactFraction) {
    struct Case {
        nanoseconds fraction;
        std::string_view expected;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest groups of three that keep the value: 120 ms
    // gives .120, and 123450 us needs six digits, .123450.
    const Case cases[] = {
        {nanoseconds{0}, "2025-03-31T14:05:09+00:00"},
        {milliseconds{120}, "2025-03-31T14:05:09.120+00:00"},
        {milliseconds{1}, "2025-03-31T14:05:09.001+00:00"},
        {microseconds{1}, "2025-03-31T14:05:09.000001+00:00"},
        {microseconds{500}, "2025-03-31T14:05:09.000500+00:00"},
        {microseconds{123450}, "2025-03-31T14:05:09.123450+00:00"},
        {nanoseconds{1}, "2025-03-31T14:05:09.000000001+00:00"},
        {nanoseconds{999999999}, "2025-03-31T14:05:09.999999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(c.fraction)), c.expected);
    EXPECT_EQ(format_rfc3339(SysTime{} - nanoseconds{1}), "1969-12-31T23:59:59.999999999+00:00");
}

// Sets TZ for one test and restores it afterwards.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because a later setenv may invalidate the pointer. An unset TZ
        // leaves saved_ empty, which differs from a TZ set to empty text.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library take up the restored TZ; changing the variable alone need not do so.
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, FormatsInTheLocalZone) {
    use_zone("UTC0");
    EXPECT_EQ(format_local_time(at(milliseconds{700}), "%Y%m%d-%H%M%S"), "20250331-140509");
    // Central European time, summer time from the last Sunday of March (30 March 2025).
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 14:05 UTC plus two hours of summer time is 16:05. The January case below has one hour, so
    // midnight UTC reads 01:00.
    EXPECT_EQ(format_local_time(at(), "%Y-%m-%d %H:%M:%S %Z"), "2025-03-31 16:05:09 CEST");
    EXPECT_EQ(format_local_time(SysTime{sys_days{year{2025} / January / 15}}, "%H:%M %Z"), "01:00 CET");
}

TEST_F(LocalTime, EmptyAndLongPatterns) {
    use_zone("UTC0");
    EXPECT_EQ(format_local_time(at(), ""), "");
    EXPECT_EQ(format_local_time(at(), nullptr), "");
    std::string pattern;
    std::string expected;
    // The pattern grows to 900 characters and the result to 1100, so neither a small fixed buffer
    // nor one of the pattern's length would hold it.
    for (int i = 0; i < 100; ++i) {
        pattern += "%Y-%m-%d ";
        expected += "2025-03-31 ";
    }
    EXPECT_EQ(format_local_time(at(), pattern.c_str()), expected);
}

}  // namespace
}  // namespace vorandel
