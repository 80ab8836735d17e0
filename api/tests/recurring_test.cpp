// The next due date of a recurring template, and the reading of its stored lines.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vorandel/api/recurring.hpp"

namespace {

using namespace vorandel;
using api::compute_next_recurring_run_date;

Date day(const char* text) { return parse_date(text).value(); }

TEST(RecurringNextDate, Table) {
    struct Case {
        const char* from;
        const char* interval;
        std::optional<std::int32_t> recurring_day;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // weekly: seven days on, the recurring day plays no part
        {"2024-02-26", "weekly", 31, "2024-03-04"},
        {"2024-12-29", "weekly", std::nullopt, "2025-01-05"},
        // monthly with day 31 through February in a leap year and in a common year
        {"2024-01-31", "monthly", 31, "2024-02-29"},
        {"2024-02-29", "monthly", 31, "2024-03-31"},
        {"2024-03-31", "monthly", 31, "2024-04-30"},
        {"2023-01-31", "monthly", 31, "2023-02-28"},
        {"2023-02-28", "monthly", 31, "2023-03-31"},
        // without a recurring day the day of the current date is carried on (and drifts)
        {"2024-01-31", "monthly", std::nullopt, "2024-02-29"},
        {"2024-02-29", "monthly", std::nullopt, "2024-03-29"},
        {"2024-12-15", "monthly", std::nullopt, "2025-01-15"},
        // the recurring day wins over the day of the current date
        {"2024-01-31", "monthly", 1, "2024-02-01"},
        {"2024-05-05", "monthly", 20, "2024-06-20"},
        // day clamps: below 1 is 1, above 31 is 31, then the last day of the month
        {"2024-01-15", "monthly", 0, "2024-02-01"},
        {"2024-01-15", "monthly", -7, "2024-02-01"},
        {"2024-03-15", "monthly", 45, "2024-04-30"},
        {"2024-05-15", "monthly", 2147483647, "2024-06-30"},
        // quarterly and yearly
        {"2024-11-30", "quarterly", 31, "2025-02-28"},
        {"2024-01-31", "quarterly", 31, "2024-04-30"},
        {"2024-02-29", "yearly", 29, "2025-02-28"},
        {"2024-02-29", "yearly", std::nullopt, "2025-02-28"},
        {"2023-06-30", "yearly", 31, "2024-06-30"},
        // any other interval text counts as one month, case included
        {"2024-01-10", "Weekly", std::nullopt, "2024-02-10"},
        {"2024-01-10", "QUARTERLY", std::nullopt, "2024-02-10"},
        {"2024-01-10", "", std::nullopt, "2024-02-10"},
        {"2024-01-10", "every other tuesday", 3, "2024-02-03"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_date(compute_next_recurring_run_date(day(c.from), c.interval, c.recurring_day)),
                  c.expected)
            << c.from << " " << c.interval << " day " << (c.recurring_day ? std::to_string(*c.recurring_day) : "-");
    }
}

TEST(RecurringNextDate, OutsideTheCalendarRangeAddsThirtyDays) {
    using namespace std::chrono;
    const Date last_month{year{32767}, December, std::chrono::day{1}};
    const Date next = compute_next_recurring_run_date(last_month, "monthly", 1);
    EXPECT_EQ(sys_days{next} - sys_days{last_month}, days{30});
}

TEST(RecurringTemplateLines, StoredArrayIsReadStrictly) {
    auto lines = json::decode_text<std::vector<api::TemplateLine>>(
        R"([{"account_id":"4300","description":"Huur","debit_credit":"Debit","amount":"1250.00","relation_id":"R1"},
            {"account_id":"1100","description":"Bank","debit_credit":"Credit","amount":"1250.00"},
            {"account_id":"9999","description":"Memo","debit_credit":"Debit","extra":true}])");
    ASSERT_TRUE(lines.has_value()) << lines.error().to_string();
    ASSERT_EQ(lines->size(), 3U);
    EXPECT_EQ((*lines)[0].amount, "1250.00");
    EXPECT_EQ((*lines)[0].relation_id, "R1");
    EXPECT_FALSE((*lines)[1].relation_id.has_value());
    EXPECT_FALSE((*lines)[2].amount.has_value());

    // An amount written as a JSON number is not a decimal text; a missing account is refused.
    EXPECT_FALSE(json::decode_text<std::vector<api::TemplateLine>>(
                     R"([{"account_id":"1","description":"d","debit_credit":"Debit","amount":12.5}])")
                     .has_value());
    EXPECT_FALSE(json::decode_text<std::vector<api::TemplateLine>>(R"([{"description":"d","debit_credit":"Debit"}])")
                     .has_value());
}

TEST(RecurringResult, JsonKeepsItsKeyOrder) {
    const api::RecurringTemplateResult r{"tpl-1", {7, 8}, day("2024-04-30")};
    EXPECT_EQ(api::to_json(r).dump(),
              R"({"template_id":"tpl-1","created_transaction_ids":[7,8],"next_run_date":"2024-04-30"})");
}

}  // namespace
