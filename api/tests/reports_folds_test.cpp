// The signed per-account folds and the order of the action items.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/reports/folds.hpp"

using namespace vorandel;
using namespace vorandel::api::reports;

// A side other than exactly "Debit" subtracts, and blanks around an amount are ignored: "debit"
// with " 5.50 " gives -5.50. Text that is no number adds nothing and brings no decimals, so "abc"
// leaves "0", whereas 100.00 - 100.00 keeps its two decimals as "0.00". A missing amount still
// leaves its account in the result.
TEST(ReportFolds, SignedSumsPerAccountAndYear) {
    EXPECT_TRUE(sum_signed_amounts_by_account({}).empty());
    const auto sums = sum_signed_amounts_by_account({{"1000", "Debit", "100.00"},
                                                     {"1000", "Credit", "100.00"},
                                                     {"2000", "debit", " 5.50 "},
                                                     {"3000", "Debit", "abc"},
                                                     {"4000", "Debit", std::nullopt}});
    EXPECT_EQ(sums.at("1000").to_string(), "0.00");
    EXPECT_EQ(sums.at("2000").to_string(), "-5.50");  // only "Debit" adds
    EXPECT_EQ(sums.at("3000").to_string(), "0");
    EXPECT_TRUE(sums.contains("4000"));

    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE l (account_id TEXT, fiscal_year INTEGER, debit_credit TEXT, amt TEXT);"
            "INSERT INTO l VALUES ('1000', 2023, 'Debit', '10'), ('1000', 2024, 'Debit', '7.5'),"
            "('1000', 2024, 'Credit', '2.5'), ('2000', 2024, 'Credit', NULL);");
    SQLite::Statement by_year(db, "SELECT account_id, fiscal_year, debit_credit, amt FROM l");
    const auto yearly = sum_signed_amounts_by_account_and_year(by_year);
    // Three keys from four rows: 1000 in 2023, 1000 in 2024 and 2000 in 2024, the last one kept
    // although its amount is NULL.
    EXPECT_EQ(yearly.size(), 3U);
    EXPECT_EQ(yearly.at({"1000", 2024}).to_string(), "5.0");
    SQLite::Statement rows(db, "SELECT account_id, debit_credit, amt FROM l");
    // Without the year the rows of account 1000 fold together: 10 + 7.5 - 2.5 = 15.0.
    EXPECT_EQ(sum_signed_amounts_by_account_from_rows(rows).at("1000").to_string(), "15.0");
}

TEST(ReportFolds, ActionItemsByRankThenLargerCount) {
    // Only the type, the severity and the count take part in the order.
    auto item = [](std::string type, std::string severity, std::optional<std::int64_t> count) {
        ActionItem i;
        i.type = std::move(type);
        i.severity = std::move(severity);
        i.count = count;
        return i;
    };
    std::vector<ActionItem> items = {item("a", "attention", 3), item("b", "urgent", 1),
                                     item("c", "info", 9),      item("d", "attention", 5),
                                     item("e", "Urgent", 100),  item("f", "attention", std::nullopt)};
    // Urgent comes first, then attention by falling count: d (5), a (3) and f, whose missing count
    // sorts below 3. The severity is matched by case, so "Urgent" gains nothing from its count of
    // 100 and lands behind the attention items, just before info.
    sort_action_items_by_severity(items);
    std::string order;
    for (const auto& i : items) order += i.type;
    EXPECT_EQ(order, "bdafec");
}
