// Fiscal periods and the generation of a fiscal year in the SQLite store.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ledger_store_fixture.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

namespace {

// Writes a period as "first..last" with both days included, so that one comparison checks both
// ends.
std::string span(const FiscalPeriod& p) { return format_date(p.start_date) + ".." + format_date(p.end_date); }

// For any other kind of error it returns a text that no expected message equals, so the comparison
// fails and prints the real error instead of reading through a null pointer.
std::string validation_message(const CoreError& e) {
    const auto* v = e.get<error_case::Validation>();
    return v ? v->message : "not a Validation error: " + e.to_string();
}

}  // namespace

TEST(FiscalYearStartMonth, ParsesTheSettingAndClampsIt) {
    // The whole text must be a number, with at most a plus sign before it: a space, a decimal
    // point or other text gives 1. A number that can be read is brought into 1 to 12, so 13
    // becomes 12 and 0 becomes 1. The large values mark the edge of 32 bits without a sign:
    // 4294967295 still fits and is cut to 12, while 4294967296 no longer fits and counts as
    // unreadable, giving 1.
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"7", 7},
        {"1", 1},
        {"12", 12},
        {"13", 12},
        {"0", 1},
        {"abc", 1},
        {"", 1},
        {" 7", 1},
        {"7 ", 1},
        {"-3", 1},
        {"+3", 3},
        {"003", 3},
        {"+", 1},
        {"7.0", 1},
        {"4294967295", 12},
        {"4294967296", 1},
        {"99999999999999999999", 1},
    };
    // The quotes in the message make a leading or trailing space visible.
    for (const auto& [text, month] : cases) EXPECT_EQ(fiscal_year_start_month_from(text), month) << '"' << text << '"';
}

// The days a start month gives a fiscal year, and none for a year whose days the calendar
// cannot hold (also where the year after it is no 32-bit number).
TEST(FiscalYearStartMonth, GivesTheYearsFirstAndLastDay) {
    struct Case {
        std::int32_t year;
        unsigned start_month;
        const char* days;  // "first..last", or "none"
    };
    // A year is named after the calendar year it starts in, so 2024 from month 7 runs to
    // 2025-06-30. From March 2023 the last day is 29 February, because 2024 is a leap year.
    const Case cases[] = {
        {2024, 1, "2024-01-01..2024-12-31"},
        {2024, 7, "2024-07-01..2025-06-30"},
        {2023, 3, "2023-03-01..2024-02-29"},
        {std::numeric_limits<std::int32_t>::max(), 7, "none"},
        {std::numeric_limits<std::int32_t>::max(), 1, "none"},
        {std::numeric_limits<std::int32_t>::min(), 7, "none"},
    };
    for (const Case& c : cases) {
        const auto bounds = fiscal_year_bounds_for(c.year, c.start_month);
        // The bounds are only read when there are any; an empty result becomes "none" and is
        // compared like the other cases.
        const std::string days =
            bounds ? format_date(bounds->first_day) + ".." + format_date(bounds->last_day) : std::string("none");
        EXPECT_EQ(days, c.days) << c.year << " from month " << c.start_month;
    }
}

// Two consecutive fiscal years meet when the later one starts the day after the earlier one
// ends; otherwise the days between are those neither holds, or those both hold.
TEST(FiscalYearStartMonth, NamesTheDaysBetweenTwoYearsThatDoNotMeet) {
    struct Case {
        const char* earlier;  // "first..last" of fiscal year 2026
        const char* later;    // of fiscal year 2027
        const char* between;  // "gap first..last", "overlap first..last" or "meet"
    };
    // An overlap runs from the later of the two first days to the earlier of the two last days. In
    // the fifth case the later fiscal year even starts before the earlier one, and the days shared
    // are 2026-04-01 to 2026-12-31. In the last case a single day is missing, so the gap has the
    // same first and last day.
    const Case cases[] = {
        {"2026-01-01..2026-12-31", "2027-01-01..2027-12-31", "meet"},
        {"2026-03-01..2027-02-28", "2027-03-01..2028-02-29", "meet"},
        {"2026-01-01..2026-12-31", "2027-04-01..2028-03-31", "gap 2027-01-01..2027-03-31"},
        {"2026-07-01..2027-06-30", "2027-01-01..2027-12-31", "overlap 2027-01-01..2027-06-30"},
        {"2026-04-01..2027-03-31", "2026-01-01..2026-12-31", "overlap 2026-04-01..2026-12-31"},
        {"2026-01-01..2026-12-31", "2027-01-02..2027-12-31", "gap 2027-01-01..2027-01-01"},
    };
    // The first date fills ten characters and the dots two, so the second starts at position 12.
    // The parsed dates are used without a check, so the table must hold valid dates.
    const auto bounds = [](const std::string& days) {
        return FiscalYearBounds{*parse_date(days.substr(0, 10)), *parse_date(days.substr(12))};
    };
    for (const Case& c : cases) {
        const auto apart = years_apart(2026, bounds(c.earlier), bounds(c.later));
        // An empty result means that the years meet; otherwise the flag tells days held twice from
        // days held by neither.
        const std::string between =
            apart ? std::string(apart->overlap ? "overlap " : "gap ") + format_date(apart->first_day) + ".." +
                        format_date(apart->last_day)
                  : std::string("meet");
        EXPECT_EQ(between, c.between) << c.earlier << " / " << c.later;
        if (apart) {
            // The call is given 2026 as the earlier year, so the later one must be 2027, whatever
            // the dates are.
            EXPECT_EQ(apart->later_year, 2027);
        }
    }
}

TEST(FiscalPeriodGeneration, FollowsTheCompanyStartMonthIntoTheNextCalendarYear) {
    StoreDb t;
    // The store works on the fixture's own pool, so settings and rows written through the fixture
    // are what it reads.
    SqliteFiscalPeriodStore store(t.pool);
    // The default company gets a different month, so the July periods below prove that the
    // company's own setting goes first.
    t.set_setting("default", "fiscal_year_start_month", "1");
    t.set_setting("acme", "fiscal_year_start_month", "7");

    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 2025).has_value());
    auto periods = store.list_fiscal_periods("acme", 2025);
    ASSERT_TRUE(periods.has_value());
    // This must hold before the first, last and numbered periods are read below.
    ASSERT_EQ(periods->size(), 12U);
    const auto& first = periods->front();
    const auto& last = periods->back();
    EXPECT_EQ(first.period_number, 1);
    EXPECT_EQ(span(first), "2025-07-01..2025-07-31");
    // Periods 6 and 7, at positions 5 and 6, are where the calendar year changes; both still
    // belong to fiscal year 2025.
    EXPECT_EQ(span((*periods)[5]), "2025-12-01..2025-12-31");
    EXPECT_EQ(span((*periods)[6]), "2026-01-01..2026-01-31");
    EXPECT_EQ(span((*periods)[7]), "2026-02-01..2026-02-28");
    EXPECT_EQ(span(last), "2026-06-01..2026-06-30");
    EXPECT_EQ(last.period_number, 12);
    EXPECT_EQ(last.description, "Periode 12");
    EXPECT_EQ(last.fiscal_year, 2025);
    EXPECT_EQ(last.company_id, "acme");
    EXPECT_EQ(last.status, PeriodStatus::Open);

    // Again, after closing a period and changing the start month: nothing is added or changed.
    ASSERT_TRUE(store.close_fiscal_period("acme", 2025, 3).has_value());
    // Had the year been built anew with this month, period 1 would start on 2025-01-01 and period
    // 3 would be open again.
    t.set_setting("acme", "fiscal_year_start_month", "1");
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 2025).has_value());
    periods = store.list_fiscal_periods("acme", 2025);
    ASSERT_EQ(periods->size(), 12U);
    EXPECT_EQ(span(periods->front()), "2025-07-01..2025-07-31");
    EXPECT_EQ((*periods)[2].status, PeriodStatus::Closed);

    // A missing period is filled in.
    t.exec("DELETE FROM fiscal_periods WHERE company_id = 'acme' AND period_number = 5");
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 2025).has_value());
    EXPECT_EQ(store.list_fiscal_periods("acme", 2025)->size(), 12U);
}

TEST(FiscalPeriodGeneration, StartMonthComesFromCompanyThenDefaultThenJanuary) {
    struct Case {
        const char* name;
        std::optional<std::string> company_value;
        std::optional<std::string> default_value;
        int year;
        std::string period_1;
        std::string period_2;
        std::string period_12;
    };
    // An empty optional means that the setting is not written at all. The "abc" case shows that a
    // company value which cannot be read still wins: the result is January and not the default
    // company's April. With 13 cut to 12, period 1 is December 2025 and period 12 is November
    // 2026.
    const std::vector<Case> cases = {
        {"13 is limited to December", "13", "1", 2025, "2025-12-01..2025-12-31", "2026-01-01..2026-01-31",
         "2026-11-01..2026-11-30"},
        {"abc gives January", "abc", "4", 2025, "2025-01-01..2025-01-31", "2025-02-01..2025-02-28",
         "2025-12-01..2025-12-31"},
        {"leap year", "1", {}, 2024, "2024-01-01..2024-01-31", "2024-02-01..2024-02-29", "2024-12-01..2024-12-31"},
        {"default company's value",
         {},
         "4",
         2025,
         "2025-04-01..2025-04-30",
         "2025-05-01..2025-05-31",
         "2026-03-01..2026-03-31"},
        {"no value anywhere",
         {},
         {},
         2025,
         "2025-01-01..2025-01-31",
         "2025-02-01..2025-02-28",
         "2025-12-01..2025-12-31"},
    };
    for (const auto& c : cases) {
        // Each case gets a new database, so no setting or period carries over from the one before.
        StoreDb t;
        SqliteFiscalPeriodStore store(t.pool);
        if (c.company_value) t.set_setting("acme", "fiscal_year_start_month", *c.company_value);
        if (c.default_value) t.set_setting("default", "fiscal_year_start_month", *c.default_value);
        ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", c.year).has_value()) << c.name;
        auto periods = store.list_fiscal_periods("acme", c.year);
        // The order matters: the size is only read when the call succeeded, and twelve periods
        // must be there before position 11 is read.
        ASSERT_TRUE(periods.has_value() && periods->size() == 12U) << c.name;
        EXPECT_EQ(span((*periods)[0]), c.period_1) << c.name;
        EXPECT_EQ(span((*periods)[1]), c.period_2) << c.name;
        EXPECT_EQ(span((*periods)[11]), c.period_12) << c.name;
    }
}

TEST(FiscalPeriodGeneration, RefusesYearsWhosePeriodsLeaveTheYears1To9999) {
    StoreDb t;
    SqliteFiscalPeriodStore store(t.pool);
    t.set_setting("acme", "fiscal_year_start_month", "7");
    // With a July start, 9999 is refused as well, since its last period would end in June 10000.
    // The largest 32-bit number is among the years because the year after it cannot be held in
    // that type.
    for (int year : {0, -1, 10000, 2147483647, 9999}) {
        auto r = store.ensure_fiscal_periods_for_year("acme", year);
        ASSERT_FALSE(r.has_value()) << year;
        EXPECT_EQ(validation_message(r.error()), "error.period.invalid_year") << year;
    }
    // A refused year leaves no rows, not even for 9999, whose first six months would still fit.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM fiscal_periods"), 0);

    // With a January start the year 9999 still fits; so does the year 1.
    t.set_setting("beta", "fiscal_year_start_month", "1");
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("beta", 9999).has_value());
    EXPECT_EQ(span(store.list_fiscal_periods("beta", 9999)->back()), "9999-12-01..9999-12-31");
    // The July start does no harm at the lower end, as year 1 runs on into year 2. The date is
    // written with four digits for the year.
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 1).has_value());
    EXPECT_EQ(span(store.list_fiscal_periods("acme", 1)->front()), "0001-07-01..0001-07-31");
}

TEST(FiscalPeriodGeneration, UnknownCompanyFailsWithTheTriggerTextAndStoresNothing) {
    StoreDb t;
    SqliteFiscalPeriodStore store(t.pool);
    auto r = store.ensure_fiscal_periods_for_year("ghost", 2025);
    ASSERT_FALSE(r.has_value());
    // The kind of error is checked first, because the next statement reads the message through the
    // pointer that get returns.
    ASSERT_TRUE(r.error().is<error_case::Storage>());
    // Looks for the text inside the message, so anything around it does not matter.
    EXPECT_NE(r.error().get<error_case::Storage>()->message.find("company_id does not reference an existing company"),
              std::string::npos);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM fiscal_periods"), 0);
}

TEST(FiscalPeriodStore, ReadsCountsAndCloses) {
    StoreDb t;
    SqliteFiscalPeriodStore store(t.pool);

    // There are two layers here: the call itself succeeds, and the optional inside it is empty. A
    // period that does not exist is not an error.
    EXPECT_FALSE(store.fetch_fiscal_period("acme", 2025, 1)->has_value());
    EXPECT_TRUE(store.list_fiscal_periods("acme", 2025)->empty());
    // The pair holds the open count first and the closed count second.
    EXPECT_EQ(*store.count_open_and_closed_periods("acme", 2025), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    // Closing a period or year that does not exist succeeds and creates nothing, as the count
    // below confirms.
    EXPECT_TRUE(store.close_fiscal_period("acme", 2025, 1).has_value());
    EXPECT_TRUE(store.close_fiscal_year_periods("acme", 2025).has_value());
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM fiscal_periods"), 0);

    // A second year and a second company are there to show that closing stays within the company
    // and year it is given.
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 2024).has_value());
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 2025).has_value());
    ASSERT_TRUE(store.ensure_fiscal_periods_for_year("beta", 2025).has_value());

    auto p3 = store.fetch_fiscal_period("acme", 2025, 3);
    ASSERT_TRUE(p3.has_value() && p3->has_value());
    EXPECT_EQ((*p3)->description, "Periode 3");
    EXPECT_EQ(span(**p3), "2025-03-01..2025-03-31");

    ASSERT_TRUE(store.close_fiscal_period("acme", 2025, 3).has_value());
    ASSERT_TRUE(store.close_fiscal_period("acme", 2025, 3).has_value());  // harmless twice
    // Period 3 was closed twice but counts once, which leaves 11 of the 12 open.
    EXPECT_EQ(*store.count_open_and_closed_periods("acme", 2025), std::make_pair(std::int64_t{11}, std::int64_t{1}));
    ASSERT_TRUE(store.close_fiscal_year_periods("acme", 2024).has_value());
    EXPECT_EQ(*store.count_open_and_closed_periods("acme", 2024), std::make_pair(std::int64_t{0}, std::int64_t{12}));
    // This count goes over all years of the company: 12 from 2024 and 1 from 2025.
    EXPECT_EQ(*store.count_closed_periods("acme"), 13);
    EXPECT_EQ(*store.count_closed_periods("beta"), 0);
    EXPECT_EQ((*store.fetch_fiscal_period("acme", 2025, 3))->status, PeriodStatus::Closed);
}

TEST(FiscalPeriodStore, DamagedRowsFailWithTheirTexts) {
    struct Case {
        const char* status;
        const char* start;
        const char* end;
        std::string message;
    };
    // Each case damages one column and leaves the other two valid, so the message can be traced to
    // that column. The status is compared with its capital: "Open" is accepted, "open" is not.
    const std::vector<Case> cases = {
        {"open", "2025-01-01", "2025-01-31", "Invalid period status: open"},
        {"Open", "2025-13-01", "2025-01-31", "Invalid date: input is out of range"},
        {"Open", "2025-01-01", "31-01-2025", "Invalid date: input contains invalid characters"},
    };
    for (const auto& c : cases) {
        StoreDb t;
        SqliteFiscalPeriodStore store(t.pool);
        ASSERT_TRUE(store.ensure_fiscal_periods_for_year("acme", 2025).has_value());
        // The periods are generated normally first, and then only period 2 is damaged; the other
        // eleven stay readable.
        t.exec_unchecked(
            fmt::format("UPDATE fiscal_periods SET status = '{}', start_date = '{}', end_date = '{}' "
                        "WHERE company_id = 'acme' AND period_number = 2",
                        c.status, c.start, c.end));
        auto one = store.fetch_fiscal_period("acme", 2025, 2);
        ASSERT_FALSE(one.has_value()) << c.message;
        EXPECT_EQ(one.error().to_string(), "Storage error: " + c.message);
        auto list = store.list_fiscal_periods("acme", 2025);
        // One unreadable row fails the whole list with the same text as the single read; it is not
        // left out silently.
        ASSERT_FALSE(list.has_value()) << c.message;
        EXPECT_EQ(list.error().to_string(), "Storage error: " + c.message);
    }
}

// Where a carried balance starts: the latest posted opening booking (period 0) of a fiscal
// year up to the one asked and, when a date is given, dated up to it; years without
// bookings in between, unposted openings and other companies' do not count.
TEST(LatestOpeningYear, IsTheLatestPostedPeriodZeroUpToTheYearAndDate) {
    StoreDb t;
    // The bookings are laid out so that acme has only two openings that can be found, 2021 and
    // 2025. The one of 2023 is not posted, the one of 2026 belongs to beta, and the others are in
    // later periods.
    t.add_transaction("acme", 1, 2020, 1);
    t.add_transaction("acme", 2, 2021, 0);
    t.add_transaction("acme", 3, 2022, 3);
    t.add_transaction("acme", 4, 2023, 0, /*posted=*/false);
    t.add_transaction("acme", 5, 2025, 0);
    t.add_transaction("acme", 6, 2025, 2);
    t.add_transaction("acme", 7, 2027, 5);
    t.add_transaction("beta", 8, 2026, 0);
    // Puts the opening of 2025 on a known day, so that the cases can ask for the day before it and
    // the day itself.
    t.exec("UPDATE transactions SET date = '2025-01-01' WHERE company_id = 'acme' AND id = 5");

    // The largest year sets no limit of its own, so only the date decides in the cases that use
    // it.
    constexpr std::int32_t kAnyYear = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t year;
        std::optional<std::string> date;
        std::optional<std::int32_t> expected;
    };
    // A date counts up to and including the day given: 2025-01-01 finds 2025, and one day earlier
    // falls back to 2021. Year and date both have to hold, so year 2024 with a date in 2099 still
    // gives 2021. Asking for 2030 gives 2025, since acme's booking in 2027 is in period 5.
    const std::vector<Case> cases = {
        {2020, std::nullopt, std::nullopt},
        {2021, std::nullopt, 2021},
        {2024, std::nullopt, 2021},  // 2023's opening is not posted; 2024 has no bookings
        {2025, std::nullopt, 2025},
        {2030, std::nullopt, 2025},
        {std::numeric_limits<std::int32_t>::min(), std::nullopt, std::nullopt},
        {kAnyYear, std::string("2024-12-31"), 2021},
        {kAnyYear, std::string("2025-01-01"), 2025},
        {kAnyYear, std::string("2021-01-14"), std::nullopt},
        {2024, std::string("2099-12-31"), 2021},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + " " + c.date.value_or("-"));
        auto found = with_connection<std::optional<std::int32_t>>(
            *t.pool, [&](SQLite::Database& db) -> Result<std::optional<std::int32_t>> {
                // The lookup takes an open database and not the pool, so it is run inside a
                // connection borrowed for the call.
                return latest_opening_year_in(db, "acme", c.year, c.date);
            });
        // A failed lookup stops the test here, while finding no opening is a normal answer,
        // compared below as an empty optional.
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        EXPECT_EQ(*found, c.expected);
    }
}
