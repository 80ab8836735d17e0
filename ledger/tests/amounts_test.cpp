/*
 * Checks the text form of amounts with a decimal comma, the totals per booking side and the
 * decimals of ISO currencies.
 */
#include <gtest/gtest.h>

#include "vorandel/ledger/amounts.hpp"

using namespace vorandel;

TEST(Amounts, DecimalCommaCutsToTwoPlaces) {
    // Digits are cut, not rounded: 1234.567 gives 1234,56. A value cut down to zero loses its
    // minus sign.
    const std::pair<const char*, const char*> cases[] = {
        {"1234.567", "1234,56"}, {"-3", "-3,00"}, {"0.5", "0,50"}, {"-0.009", "0,00"}, {"12.30", "12,30"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(format_decimal_with_comma(Decimal::parse(in).value()), out) << in;
}

TEST(Amounts, DebitCreditTotalsBySideAndRefuseUnreadableAmounts) {
    // Spaces around an amount are ignored, "debit" in lower case counts for neither side and an
    // empty amount adds nothing.
    auto totals = sum_debit_credit_totals(
        {{"Debit", " 100.00 "}, {"Debit", "50"}, {"Credit", "150.5"}, {"debit", "999"}, {"Credit", ""}});
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->first.to_string(), "150.00");
    EXPECT_EQ(totals->second.to_string(), "150.5");
    auto bad = sum_debit_credit_totals({{"Debit", "12,50"}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("Invalid amount in DB: "), std::string::npos);
}

TEST(Amounts, IsoCurrencyDecimals) {
    // Codes match in either case, and XYZ gets 2.
    const std::pair<const char*, std::uint32_t> cases[] = {{"EUR", 2}, {"jpy", 0}, {"KRW", 0}, {"ISK", 0},
                                                           {"KWD", 3}, {"CLF", 4}, {"XYZ", 2}};
    for (const auto& [code, decimals] : cases) EXPECT_EQ(iso_currency_decimals(code), decimals) << code;
}
