// A transaction's values held to their currency's decimals: trailing zeros do not count,
// amounts are held to the transaction's currency and base amounts to the base currency,
// and a line too fine is named before the balance is compared.

#include <gtest/gtest.h>

#include <tuple>

#include "vorandel/ledger/validation.hpp"

using namespace vorandel;

namespace {

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

Transaction two_lines(const char* debit, const char* credit) {
    Transaction t;
    t.company_id = "default";
    for (const auto& [nr, amount, side] : {std::tuple{1, debit, DebitCredit::Debit}, std::tuple{2, credit, DebitCredit::Credit}}) {
        TransactionLine line;
        line.line_nr = nr * 10;
        line.account_id = nr == 1 ? "4000" : "1600";
        line.amount = dec(amount);
        line.debit_credit = side;
        t.lines.push_back(line);
    }
    return t;
}

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

const LinePlaces kEuro{{"EUR", 2}, {"EUR", 2}};
const LinePlaces kYen{{"JPY", 0}, {"EUR", 2}};
const LinePlaces kDinar{{"KWD", 3}, {"EUR", 2}};

}  // namespace

TEST(LineDecimals, TrailingZerosDoNotCount) {
    struct Case {
        const char* value;
        std::uint32_t decimals;
        bool fits;
    };
    for (const Case& c : std::vector<Case>{{"10.00", 0, true},
                                           {"10.50", 0, false},
                                           {"0.005", 2, false},
                                           {"1.2300000", 2, true},
                                           {"-1.239", 2, false},
                                           {"0.000", 0, true},
                                           {"1.234", 3, true},
                                           {"1.2345", 3, false},
                                           {"999999999999999.99", 2, true}}) {
        EXPECT_EQ(fits_currency_decimals(dec(c.value), c.decimals), c.fits) << c.value << " in " << c.decimals;
    }
}

TEST(LineDecimals, EachValueIsHeldToItsOwnCurrencyBeforeTheBalance) {
    struct Case {
        Transaction t;
        LinePlaces places;
        std::string expected;
    };
    Transaction converted = two_lines("10.00", "10.00");
    converted.lines[0].base_amount = dec("9.20");
    converted.lines[1].base_amount = dec("9.205");
    const Case cases[] = {
        {two_lines("1.239", "1.239"), kEuro,
         "Validation error: error.amount_too_many_decimals|line=10&field=lines[0].amount&amount=1.239&currency=EUR&"
         "decimals=2"},
        // Unbalanced, but the line too fine is what is named.
        {two_lines("10.00", "10.005"), kEuro,
         "Validation error: error.amount_too_many_decimals|line=20&field=lines[1].amount&amount=10.005&currency=EUR&"
         "decimals=2"},
        {two_lines("1000.5", "1000.5"), kYen,
         "Validation error: error.amount_too_many_decimals|line=10&field=lines[0].amount&amount=1000.5&currency=JPY&"
         "decimals=0"},
        {two_lines("1000.00", "1000"), kYen, "ok"},
        {two_lines("1.234", "1.234"), kDinar, "ok"},
        {converted, kEuro,
         "Validation error: error.amount_too_many_decimals|line=20&field=lines[1].base_amount&amount=9.205&currency="
         "EUR&decimals=2"},
        // The sign comes first, and an imbalance of fitting lines is still one.
        {two_lines("-0.005", "0.005"), kEuro, "Validation error: Line 10 has negative amount -0.005"},
        {two_lines("10.00", "9.99"), kEuro, "Transaction not balanced: debit 10.00 != credit 9.99"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_transaction(c.t, c.places)), c.expected);
    // Without the currencies, the check is the one of old.
    EXPECT_EQ(outcome(validate_transaction(two_lines("1.239", "1.239"))), "ok");
    EXPECT_EQ(outcome(validate_line_decimals(two_lines("1.23", "1.239"), kEuro)),
              "Validation error: error.amount_too_many_decimals|line=20&field=lines[1].amount&amount=1.239&currency=EUR&"
              "decimals=2");
}
