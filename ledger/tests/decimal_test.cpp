/*
 * Checks the Decimal type: parsing, printing, comparing, arithmetic, rounding and conversion to
 * and from integers. A value is a sign, a mantissa of at most 96 bits and a scale of 0 to 28, and
 * many cases sit right at those limits. Most tests are tables of texts: dec() turns valid input
 * into a value, and outcome() turns a result or an error back into text, so one column can expect
 * either. Equality with == goes by value, so tests that care about the scale use identical() or
 * the printed text.
 */
#include "vorandel/ledger/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

namespace vorandel {

// Readable failure output.
void PrintTo(const Decimal& d, std::ostream* os) { *os << d.to_string() << " (scale " << d.scale() << ")"; }

namespace {

// The edges of the format: the largest mantissa without fraction digits, the same mantissa with
// all 28 of them, and the smallest step above zero.
constexpr std::string_view kMax = "79228162514264337593543950335";         // 2^96 - 1
constexpr std::string_view kMaxScaled = "7.9228162514264337593543950335";  // 2^96 - 1 at scale 28
constexpr std::string_view kTiny = "0.0000000000000000000000000001";       // 1 at scale 28

// For inputs that must parse. A failure is recorded without stopping the test, and zero is
// returned so that the caller can go on.
Decimal dec(std::string_view text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << "cannot parse " << text << ": " << (d ? "" : d.error().message);
    return d.value_or(Decimal{});
}

// "error:<kind>" or the printed value, so that tables can hold both outcomes.
std::string outcome(const std::expected<Decimal, DecimalError>& r) {
    if (r) return r->to_string();
    // There is no default label, so a compiler that warns about unhandled enum values can point
    // out a kind missing here.
    switch (r.error().kind) {
        case DecimalErrorKind::Empty: return "error:empty";
        case DecimalErrorKind::InvalidCharacter: return "error:invalid";
        case DecimalErrorKind::Overflow: return "error:overflow";
        case DecimalErrorKind::ScaleExceeded: return "error:scale";
        case DecimalErrorKind::DivisionByZero: return "error:div0";
        case DecimalErrorKind::Inexact: return "error:inexact";
    }
    return "error:?";
}

// The scale is the number of fraction digits written, so 10.50 keeps scale 2. Leading zeros and a
// plus sign are dropped, a missing whole part prints as 0, and zero carries no minus sign.
TEST(DecimalParse, PrintsBackWithTheWrittenScale) {
    struct Case {
        std::string_view text;
        std::string_view printed;
        std::uint32_t scale;
    };
    const Case cases[] = {
        {"0", "0", 0},
        {"0.00", "0.00", 2},
        {"10.50", "10.50", 2},
        {"-3", "-3", 0},
        {"0.09", "0.09", 2},
        {"-0.001", "-0.001", 3},
        {"+5", "5", 0},
        {".5", "0.5", 1},
        {"5.", "5", 0},
        {"-0.00", "0.00", 2},
        {"-0", "0", 0},
        {"007.10", "7.10", 2},
        {"12345678901234567890", "12345678901234567890", 0},  // past 64 bits
        {"1234567890.1234567890", "1234567890.1234567890", 10},
        {kMax, kMax, 0},
        {"-79228162514264337593543950335", "-79228162514264337593543950335", 0},
        {kMaxScaled, kMaxScaled, 28},
        {kTiny, kTiny, 28},
        {"-0.0000000000000000000000000000", "0.0000000000000000000000000000", 28},
        {"000000000000000000000000000000000001.5", "1.5", 1},
    };
    for (const auto& c : cases) {
        const auto d = Decimal::parse(c.text);
        // Stops the test on failure, because the lines below dereference d.
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(d->to_string(), c.printed) << c.text;
        EXPECT_EQ(d->scale(), c.scale) << c.text;
    }
}

// A text without digits, even with a sign or a point, counts as Empty. A character out of place is
// InvalidCharacter, and a whole part past 96 bits is Overflow.
TEST(DecimalParse, RefusesAnythingButPlainNotation) {
    struct Case {
        std::string_view text;
        DecimalErrorKind kind;
    };
    const Case cases[] = {
        {"", DecimalErrorKind::Empty},
        {"-", DecimalErrorKind::Empty},
        {"+", DecimalErrorKind::Empty},
        {".", DecimalErrorKind::Empty},
        {"-.", DecimalErrorKind::Empty},
        {" 1", DecimalErrorKind::InvalidCharacter},
        {"1 ", DecimalErrorKind::InvalidCharacter},
        {"1,5", DecimalErrorKind::InvalidCharacter},
        {"1e2", DecimalErrorKind::InvalidCharacter},
        {"0x10", DecimalErrorKind::InvalidCharacter},
        {"1.2.3", DecimalErrorKind::InvalidCharacter},
        {"--1", DecimalErrorKind::InvalidCharacter},
        {"+-1", DecimalErrorKind::InvalidCharacter},
        {"1_000", DecimalErrorKind::InvalidCharacter},
        {"NaN", DecimalErrorKind::InvalidCharacter},
        {std::string_view("1\0", 2), DecimalErrorKind::InvalidCharacter},
        {"79228162514264337593543950336", DecimalErrorKind::Overflow},  // 2^96
        {"100000000000000000000000000000", DecimalErrorKind::Overflow},
        {"-100000000000000000000000000000000000000000000000.5", DecimalErrorKind::Overflow},
    };
    for (const auto& c : cases) {
        const auto d = Decimal::parse(c.text);
        // The text after the assertion is built when it fails, which is when d does hold a value
        // to print.
        ASSERT_FALSE(d.has_value()) << c.text << " gave " << d->to_string();
        EXPECT_EQ(d.error().kind, c.kind) << c.text;
        EXPECT_FALSE(d.error().message.empty()) << c.text;
    }
    // The message names the first character that is refused, here the x after a valid digit.
    EXPECT_EQ(Decimal::parse("").error().message, "empty decimal text");
    EXPECT_EQ(Decimal::parse("1x").error().message, "invalid character 'x' in decimal");
    EXPECT_EQ(Decimal::parse("79228162514264337593543950339").error().message, "decimal overflow");
}

// A tie goes to the even neighbour: half of the last place falls to 0 from 0, while one and a half
// rises to 2. One further nonzero digit behind the 5 breaks the tie upward.
TEST(DecimalParse, RoundsDigitsThatDoNotFitHalfEven) {
    struct Case {
        std::string_view text;
        std::string_view printed;
    };
    // The number of fraction digits kept depends on the whole part. With 123456 in front, 23 of
    // the 25 fit, since 6 + 23 makes 29 digits and the mantissa stays below 2^96.
    const Case cases[] = {
        // 29 and more fraction digits go down to 28.
        {"0.00000000000000000000000000005", "0.0000000000000000000000000000"},  // tie, even stays
        {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},  // tie, odd goes up
        {"0.000000000000000000000000000050001", "0.0000000000000000000000000001"},
        {"0.00000000000000000000000000004999", "0.0000000000000000000000000000"},
        {"-1.000000000000000000000000000099", "-1.0000000000000000000000000001"},
        {"1.00000000000000000000000000000000000", "1.0000000000000000000000000000"},
        // The whole part needs room: fewer fraction digits.
        {"123456.1234567890123456789012345", "123456.12345678901234567890123"},
        {"79228162514264337593543950335.4", "79228162514264337593543950335"},
        // Rounding up to 2^96 costs one more digit.
        {"7.92281625142643375935439503355", "7.922816251426433759354395034"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(Decimal::parse(c.text)), c.printed) << c.text;
    // The tie would round the odd last digit up to 2^96. With no fraction digit left to give away,
    // that is an overflow, while .4 in the table above rounds down and fits.
    EXPECT_EQ(outcome(Decimal::parse("79228162514264337593543950335.5")), "error:overflow");
}

// Outside input is never rounded: what cannot be kept exactly is refused, what can is
// read exactly as the rounding reading reads it.
TEST(DecimalParse, ExactReadingRefusesWhatWouldBeRounded) {
    struct Case {
        std::string_view text;
        std::string_view result;
    };
    // Inexact means that nonzero digits would be lost; overflow means that the whole part itself
    // does not fit. So 1e-40 is refused, but 0e-40 is accepted at scale 28 because it loses
    // nothing.
    const Case cases[] = {
        {"9999999999999999999999999999.99", "error:inexact"},  // would become 10^28
        {"0.00000000000000000000000000005", "error:inexact"},  // would become zero
        {"1e-30", "error:inexact"},
        {"-1.000000000000000000000000000099", "error:inexact"},
        {"79228162514264337593543950335.4", "error:inexact"},
        {"79228162514264337593543950336", "error:overflow"},
        {"1e29", "error:overflow"},
        // Zeros beyond what fits change nothing and only lower the scale.
        {"1.00000000000000000000000000000000000", "1.0000000000000000000000000000"},
        {"1e-40", "error:inexact"},
        {"0e-40", "0.0000000000000000000000000000"},
        {"999999999999999.99", "999999999999999.99"},
        {kMax, kMax},
        {kMaxScaled, kMaxScaled},
        {"1e-28", kTiny},
        {"-2.5e+2", "-250"},
        {"12.50", "12.50"},
        {"1,5", "error:invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(Decimal::parse_plain_or_scientific_exact(c.text)), c.result) << c.text;
        // Plain notation gives the same outcome; exponent notation is not plain.
        const bool plain = c.text.find_first_of("eE") == std::string_view::npos;
        EXPECT_EQ(outcome(Decimal::parse_exact(c.text)), plain ? c.result : "error:invalid") << c.text;
    }
}

// The exponent is taken off the number of fraction digits: 1.50e1 has 2 - 1 = 1 and prints 15.0,
// and 0.0e-3 has 1 + 3 = 4. Below zero the mantissa gets zeros instead, so -2.5e+2 becomes -250
// with scale 0.
TEST(DecimalParse, ScientificNotation) {
    struct Case {
        std::string_view text;
        std::string_view result;
    };
    // Exponents too long for a 64-bit integer are still read as numbers: the positive one
    // overflows and the negative one rounds to zero at scale 28. An exponent needs digits on both
    // sides of the e.
    const Case cases[] = {
        {"1.25e1", "12.5"},
        {"5E-3", "0.005"},
        {"1e2", "100"},
        {"-2.5e+2", "-250"},
        {"1.50e1", "15.0"},
        {"12.50", "12.50"},
        {"0e5", "0"},
        {"0.0e-3", "0.0000"},
        {"1e-28", kTiny},
        {"1e-40", "0.0000000000000000000000000000"},
        {"7.9228162514264337593543950335e28", kMax},
        {"79228162514264337593543950335e-28", kMaxScaled},
        {".5e1", "5"},
        {"5.e0", "5"},
        {"1e29", "error:overflow"},
        {"1e999999999999999999999", "error:overflow"},
        {"1e-999999999999999999999", "0.0000000000000000000000000000"},
        {"", "error:empty"},
        {"e5", "error:invalid"},
        {"-e5", "error:invalid"},
        {".e5", "error:invalid"},
        {"1e", "error:invalid"},
        {"1e+", "error:invalid"},
        {"1ee2", "error:invalid"},
        {"1e2.5", "error:invalid"},
        {"1e2 ", "error:invalid"},
        {"1.5f", "error:invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(Decimal::parse_scientific(c.text)), c.result) << c.text;
        // The combined reader must agree on texts with an exponent and on plain ones such as
        // 12.50.
        EXPECT_EQ(outcome(Decimal::parse_plain_or_scientific(c.text)), c.result) << c.text;
    }
}

TEST(DecimalPrint, RoundTripsRandomValuesOverTheWholeRange) {
    // The seed is fixed, so a failing value comes back on the next run.
    std::mt19937_64 rng(20240229);
    for (int i = 0; i < 3000; ++i) {
        // Shifting 128 random bits right by 32 to 127 leaves a mantissa of at most 96 to 1 bits.
        // Small and large values both turn up, and none is too big for from_parts.
        const UInt128 mantissa = ((UInt128{rng()} << 64) | rng()) >> (32 + rng() % 96);
        // The remainder is 0 to 28, the full range of valid scales.
        const auto d = Decimal::from_parts(mantissa, static_cast<std::uint32_t>(rng() % 29), (rng() & 1) != 0);
        ASSERT_TRUE(d.has_value());
        const auto back = Decimal::parse(d->to_string());
        ASSERT_TRUE(back.has_value()) << d->to_string();
        // Stricter than ==, which would also accept a value that came back with another scale.
        EXPECT_TRUE(back->identical(*d)) << d->to_string();
        EXPECT_EQ(outcome(Decimal::parse_scientific(d->to_string())), d->to_string());
    }
}

TEST(DecimalCompare, ByValueAcrossScalesAndSigns) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering expected;
    };
    // Includes pairs with equal mantissas but different scales, such as kMax and kMaxScaled, where
    // comparing mantissas alone would call them equal. The order turns around for negative values:
    // -1.1 is below -1.09.
    const Case cases[] = {
        {"10.5", "10.50", std::strong_ordering::equal},
        {"-0", "0", std::strong_ordering::equal},
        {"0.00", "-0.0", std::strong_ordering::equal},
        {"1.1", "1.09", std::strong_ordering::greater},
        {"-1.1", "-1.09", std::strong_ordering::less},
        {"-0.01", "0", std::strong_ordering::less},
        {"0.01", "-100", std::strong_ordering::greater},
        {"2", "10", std::strong_ordering::less},
        {"-2", "-10", std::strong_ordering::greater},
        {kMax, kMaxScaled, std::strong_ordering::greater},
        {kTiny, "0", std::strong_ordering::greater},
        {kTiny, "0.000000000000000000000000001", std::strong_ordering::less},
        {"-79228162514264337593543950335", "-0.0000000000000000000000000001", std::strong_ordering::less},
        {"7922816251426433759354395033.5", "7.9228162514264337593543950335", std::strong_ordering::greater},
        {"1.0000000000000000000000000000", "1", std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        const Decimal a = dec(c.a);
        const Decimal b = dec(c.b);
        EXPECT_TRUE((a <=> b) == c.expected) << c.a << " vs " << c.b;
        // Comparing 0 with an ordering reverses it, so swapped operands must give less where
        // greater was expected, and equal stays equal.
        EXPECT_TRUE((b <=> a) == (0 <=> c.expected)) << c.b << " vs " << c.a;
        EXPECT_EQ(a == b, c.expected == std::strong_ordering::equal) << c.a << " vs " << c.b;
    }
    // The two are equal by value but differ in scale. Zeros of either sign are identical once
    // their scales match, as the sign of zero is dropped.
    EXPECT_FALSE(dec("10.5").identical(dec("10.50")));
    EXPECT_TRUE(dec("-0.00").identical(dec("0.00")));
}

// One row for the AddSub, Mul and Div tables below, which all run through the same parameterized
// test.
struct ArithmeticCase {
    std::string_view a;
    char op;
    std::string_view b;
    std::string_view result;  // printed value or "error:<kind>"
};

std::expected<Decimal, DecimalError> apply(const ArithmeticCase& c) {
    const Decimal a = dec(c.a);
    const Decimal b = dec(c.b);
    // Division is the default branch, so an operator other than plus, minus or times is divided.
    switch (c.op) {
        case '+': return a.add(b);
        case '-': return a.sub(b);
        case '*': return a.mul(b);
        default: return a.div(b);
    }
}

// Holds no state of its own; it ties the test body to the tables of cases instantiated under it.
class DecimalArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(DecimalArithmetic, GivesTheExactOrRoundedResult) {
    const auto& c = GetParam();
    EXPECT_EQ(outcome(apply(c)), c.result) << c.a << ' ' << c.op << ' ' << c.b;
}

// The result takes the larger scale of the two, so 10.50 + 0.5 is 11.00, and gives up digits when
// the mantissa would pass 96 bits. The largest value plus 0.5 is a tie on an odd digit and rounds
// up into overflow; the value one below it ends in an even digit and stays. Adding 1 to
// 7.9228162514264337593543950335 leaves room for 27 fraction digits instead of 28.
INSTANTIATE_TEST_SUITE_P(AddSub, DecimalArithmetic, ::testing::Values(
    ArithmeticCase{"10.50", '+', "0.5", "11.00"},
    ArithmeticCase{"0.1", '+', "0.2", "0.3"},
    ArithmeticCase{"1.1", '-', "1.10", "0.00"},
    ArithmeticCase{"-1.5", '+', "1.5", "0.0"},
    ArithmeticCase{"-5", '-', "-7.25", "2.25"},
    ArithmeticCase{"3", '-', "5.5", "-2.5"},
    ArithmeticCase{"-3", '-', "5.5", "-8.5"},
    ArithmeticCase{"79228162514264337593543950334", '+', "1", "79228162514264337593543950335"},
    ArithmeticCase{"79228162514264337593543950335", '+', "1", "error:overflow"},
    ArithmeticCase{"-79228162514264337593543950335", '-', "1", "error:overflow"},
    ArithmeticCase{"79228162514264337593543950335", '+', "0.5", "error:overflow"},
    ArithmeticCase{"79228162514264337593543950335", '-', "0.4", "79228162514264337593543950335"},
    ArithmeticCase{"79228162514264337593543950334", '+', "0.5", "79228162514264337593543950334"},
    ArithmeticCase{"79228162514264337593543950335", '-', "79228162514264337593543950335", "0"},
    // Scales 28 apart: the aligned operand needs more than 128 bits.
    ArithmeticCase{"79228162514264337593543950335", '+', "0.0000000000000000000000000001",
                   "79228162514264337593543950335"},
    ArithmeticCase{"79228162514264337593543950335", '-', "0.0000000000000000000000000001",
                   "79228162514264337593543950335"},
    ArithmeticCase{"10000000000000000000", '-', "0.0000000000000000000000000001", "10000000000000000000.000000000"},
    ArithmeticCase{"7.9228162514264337593543950335", '+', "1", "8.922816251426433759354395034"},
    ArithmeticCase{"-7.9228162514264337593543950335", '-', "0.0000000000000000000000000001",
                   "-7.922816251426433759354395034"}));

// Scales add up, so 10.00 * 21 keeps two places, and past 28 the product is rounded half to even:
// 1.5 and 2.5 units of the last place both become 2, while 2.51 becomes 3. Twice
// 39614081257132168796771975168 is exactly 2^96, one more than fits. Half of the largest value
// ends in 167.5 and goes to the even 168.
INSTANTIATE_TEST_SUITE_P(Mul, DecimalArithmetic, ::testing::Values(
    ArithmeticCase{"10.00", '*', "21", "210.00"},
    ArithmeticCase{"1.5", '*', "-2", "-3.0"},
    ArithmeticCase{"-0.5", '*', "-0.5", "0.25"},
    ArithmeticCase{"0.00", '*', "-3", "0.00"},
    ArithmeticCase{"0.00000000000001", '*', "0.000000000000015", "0.0000000000000000000000000002"},
    ArithmeticCase{"0.00000000000001", '*', "0.000000000000025", "0.0000000000000000000000000002"},
    ArithmeticCase{"0.00000000000001", '*', "0.0000000000000251", "0.0000000000000000000000000003"},
    ArithmeticCase{"79228162514264337593543950335", '*', "1", "79228162514264337593543950335"},
    ArithmeticCase{"79228162514264337593543950335", '*', "-1.00", "-79228162514264337593543950335"},
    ArithmeticCase{"79228162514264337593543950335", '*', "2", "error:overflow"},
    ArithmeticCase{"39614081257132168796771975168", '*', "2", "error:overflow"},
    ArithmeticCase{"79228162514264337593543950335", '*', "0.5", "39614081257132168796771975168"},
    ArithmeticCase{"18446744073709551616", '*', "18446744073709551616", "error:overflow"},  // 2^64 * 2^64
    ArithmeticCase{"1000000000000000000000", '*', "0.000001", "1000000000000000.000000"},
    ArithmeticCase{"7.9228162514264337593543950335", '*', "7.9228162514264337593543950335",
                   "62.771017353866807638357894230"},
    ArithmeticCase{"1234567890123456789.0123", '*', "98765432.109876543210", "121932631137021795224961194.93"}));

// A quotient that ends starts from the dividend's scale less the divisor's, not below zero, and
// gets more digits when it needs them: 10.00 / 4 is 2.50, 10 / 4 is 2.5 and 1.000 / 0.001 is 1000.
// One that does not end is filled up to the limits, which gives 1 / 3 28 places and 100 / 3 27.
// Zero divided by zero is a division by zero too.
INSTANTIATE_TEST_SUITE_P(Div, DecimalArithmetic, ::testing::Values(
    ArithmeticCase{"10.00", '/', "4", "2.50"},
    ArithmeticCase{"10", '/', "4", "2.5"},
    ArithmeticCase{"1", '/', "0.5", "2"},
    ArithmeticCase{"1", '/', "8", "0.125"},
    ArithmeticCase{"1", '/', "3", "0.3333333333333333333333333333"},
    ArithmeticCase{"2", '/', "3", "0.6666666666666666666666666667"},
    ArithmeticCase{"-2", '/', "3", "-0.6666666666666666666666666667"},
    ArithmeticCase{"100", '/', "3", "33.333333333333333333333333333"},
    ArithmeticCase{"-7", '/', "2", "-3.5"},
    ArithmeticCase{"7", '/', "-0.25", "-28"},
    ArithmeticCase{"1.000", '/', "0.001", "1000"},
    ArithmeticCase{"0.001", '/', "1.000", "0.001"},
    ArithmeticCase{"1", '/', "1024", "0.0009765625"},
    ArithmeticCase{"0", '/', "5.00", "0"},
    ArithmeticCase{"0.000", '/', "-7", "0.000"},
    ArithmeticCase{"1", '/', "0", "error:div0"},
    ArithmeticCase{"0", '/', "0.00", "error:div0"},
    ArithmeticCase{"79228162514264337593543950335", '/', "1", "79228162514264337593543950335"},
    ArithmeticCase{"79228162514264337593543950335", '/', "0.1", "error:overflow"},
    ArithmeticCase{"79228162514264337593543950335", '/', "0.0000000000000000000000000001", "error:overflow"},
    ArithmeticCase{"1", '/', "79228162514264337593543950335", "0.0000000000000000000000000000"},
    ArithmeticCase{"79228162514264337593543950335", '/', "79228162514264337593543950334",
                   "1.0000000000000000000000000000"},
    ArithmeticCase{kTiny, '/', "0.0000000000000000000000000003", "0.3333333333333333333333333333"},
    // The digits reach 2^96 - 1 and round up: one digit less.
    ArithmeticCase{"79228162514264337593543950296", '/', "9999999999999999999999999995",
                   "7.922816251426433759354395034"}));

TEST(DecimalArithmetic, VatOnAmountsIncludingVat) {
    // 21% VAT contained in 10.00 gross: 10.00 * 21 / 121 = 1.7355... -> 1.74.
    const auto gross_times_rate = dec("10.00").mul(dec("21"));
    ASSERT_TRUE(gross_times_rate.has_value());
    const auto vat = gross_times_rate->div(dec("121"));
    ASSERT_TRUE(vat.has_value());
    EXPECT_EQ(vat->round_dp(2, RoundingMode::HalfAwayFromZero).to_string(), "1.74");

    // The other order rounds the rate at its 28th place before multiplying. That error is far too
    // small to move the result at two places, so both ways give 1.74.
    const auto rate = dec("21.00").div(dec("121"));
    ASSERT_TRUE(rate.has_value());
    EXPECT_EQ(rate->to_string(), "0.1735537190082644628099173554");
    const auto vat2 = rate->mul(dec("10.00"));
    ASSERT_TRUE(vat2.has_value());
    EXPECT_EQ(vat2->round_dp(2, RoundingMode::HalfAwayFromZero).to_string(), "1.74");

    // Ten postings of 0.10 make exactly 1.00.
    Decimal sum = dec("0.00");
    // In binary floating point ten additions of 0.1 miss 1. Here each step is exact, and value()
    // would throw if an addition failed.
    for (int i = 0; i < 10; ++i) sum = sum.add(dec("0.10")).value();
    EXPECT_TRUE(sum.identical(dec("1.00")));
}

TEST(DecimalArithmetic, InversesHoldOnRandomValues) {
    std::mt19937_64 rng(42);
    const auto random_decimal = [&rng] {
        // The shift of 17 to 63 leaves 47 to 1 bits, so a product stays below 2^94. Scales are at
        // most 12, so their sum is at most 24 and no digit has to be rounded away.
        const auto mantissa = static_cast<UInt128>(rng() >> (17 + rng() % 47));  // < 2^47: products stay exact
        return Decimal::from_parts(mantissa, static_cast<std::uint32_t>(rng() % 13), (rng() & 1) != 0).value();
    };
    for (int i = 0; i < 2000; ++i) {
        const Decimal a = random_decimal();
        const Decimal b = random_decimal();
        const auto sum = a.add(b);
        ASSERT_TRUE(sum.has_value());
        const auto back = sum->sub(b);
        ASSERT_TRUE(back.has_value());
        // Compared by value, since adding and subtracting b can leave a with more trailing zeros:
        // 1.5 + 0.25 - 0.25 is 1.50. The next check pins down that scale.
        EXPECT_EQ(*back, a) << a.to_string() << " + " << b.to_string();
        EXPECT_EQ(back->scale(), std::max(a.scale(), b.scale()));
        // Swapping the operands of a subtraction must change the sign and nothing else.
        EXPECT_EQ(a.sub(b).value(), b.sub(a).value().negated());

        const auto product = a.mul(b);
        ASSERT_TRUE(product.has_value());
        EXPECT_EQ(product.value(), b.mul(a).value());
        // Holds because the products here fit in full; a rounded product would have a smaller
        // scale.
        ASSERT_EQ(product->scale(), a.scale() + b.scale());
        // A zero divisor can come out of the generator and would give an error instead of a
        // quotient.
        if (!b.is_zero()) {
            // The quotient terminates, so it comes back with a's own scale.
            const auto quotient = product->div(b);
            ASSERT_TRUE(quotient.has_value());
            EXPECT_TRUE(quotient->identical(a)) << a.to_string() << " * " << b.to_string() << " / "
                                                << b.to_string() << " = " << quotient->to_string();
        }
    }
}

TEST(DecimalRound, Modes) {
    struct Case {
        std::string_view value;
        std::uint32_t dp;
        RoundingMode mode;
        std::string_view result;
    };
    constexpr auto even = RoundingMode::HalfEven;
    constexpr auto away = RoundingMode::HalfAwayFromZero;
    constexpr auto trunc = RoundingMode::TowardZero;
    // HalfEven and HalfAwayFromZero differ on exact ties: 1.745 goes to 1.74 in one and 1.75 in
    // the other, while 1.7451 is past the tie and goes up. TowardZero drops the digits. Negative
    // values round by magnitude, so -1.745 mirrors 1.745.
    const Case cases[] = {
        {"1.745", 2, even, "1.74"},
        {"1.755", 2, even, "1.76"},
        {"-1.745", 2, even, "-1.74"},
        {"1.7451", 2, even, "1.75"},
        {"1.745", 2, away, "1.75"},
        {"-1.745", 2, away, "-1.75"},
        {"1.7449999", 2, away, "1.74"},
        {"2.5", 0, even, "2"},
        {"3.5", 0, even, "4"},
        {"-2.5", 0, even, "-2"},
        {"-3.5", 0, even, "-4"},
        {"2.5", 0, away, "3"},
        {"1.749", 2, trunc, "1.74"},
        {"-1.749", 2, trunc, "-1.74"},
        {"9.995", 2, away, "10.00"},
        {"-0.005", 2, away, "-0.01"},
        {"-0.004", 2, away, "0.00"},
        {"-0.005", 2, even, "0.00"},
        {"1.5", 3, even, "1.5"},  // scale is not raised
        {"1.50", 2, trunc, "1.50"},
        {kMaxScaled, 0, even, "8"},
        {kMaxScaled, 27, even, "7.922816251426433759354395034"},
        {kMax, 0, even, kMax},
    };
    for (const auto& c : cases) {
        const Decimal r = dec(c.value).round_dp(c.dp, c.mode);
        EXPECT_EQ(r.to_string(), c.result) << c.value << " dp " << c.dp << " mode " << static_cast<int>(c.mode);
        // A small negative value such as -0.004 rounds to zero and must lose its sign with it.
        EXPECT_FALSE(r.is_negative() && r.is_zero());
    }
}

// Unlike round_dp, rescale also raises the scale by adding zeros, and so it can fail. When no mode
// is given, ties go to the even digit: 10.545 becomes 10.54.
TEST(DecimalRound, Rescale) {
    EXPECT_EQ(outcome(dec("10.5").rescale(3)), "10.500");
    EXPECT_EQ(outcome(dec("10.555").rescale(2)), "10.56");
    EXPECT_EQ(outcome(dec("10.545").rescale(2)), "10.54");
    EXPECT_EQ(outcome(dec("10.545").rescale(2, RoundingMode::HalfAwayFromZero)), "10.55");
    EXPECT_EQ(outcome(dec("1.5").rescale(0)), "2");
    EXPECT_EQ(outcome(dec("1").rescale(28)), "1.0000000000000000000000000000");
    // The mantissa would be 8 followed by 28 zeros, just above the limit of about 7.92 * 10^28.
    // The 1 above fits at the same scale.
    EXPECT_EQ(outcome(dec("8").rescale(28)), "error:overflow");
    EXPECT_EQ(outcome(dec(kMax).rescale(1)), "error:overflow");
    // Scale 29 is refused as such, although the value itself is small.
    EXPECT_EQ(outcome(dec("1").rescale(29)), "error:scale");
}

// Zeros are removed behind the point and not in whole numbers, so 100 does not change. The check
// uses identical(), because == would pass without any zero being removed.
TEST(DecimalRound, Normalized) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"10.500", "10.5"}, {"3.00", "3"}, {"0.000", "0"}, {"100", "100"}, {"-0.10", "-0.1"}, {kTiny, kTiny},
    };
    for (const auto& [in, out] : cases) {
        const Decimal n = dec(in).normalized();
        EXPECT_TRUE(n.identical(dec(out))) << in << " -> " << n.to_string();
    }
}

TEST(DecimalConvert, Int64Edges) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
    // The lowest value is the delicate one: its magnitude, 2^63, does not fit a signed 64-bit
    // integer, so it cannot simply be negated there.
    for (const std::int64_t v : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, kMax64}) {
        const Decimal d = Decimal::from_int(v);
        EXPECT_EQ(d.to_string(), std::to_string(v));
        EXPECT_EQ(d.scale(), 0U);
        // The fallback 42 is none of the tested values, so an error cannot pass for a correct
        // result.
        EXPECT_EQ(d.to_int64_truncated().value_or(42), v);
    }
    // The fraction is dropped toward zero, which turns -7.9 into -7 and not -8. Values less than
    // one beyond either 64-bit edge therefore still convert.
    const std::pair<std::string_view, std::int64_t> truncated[] = {
        {"7.9", 7}, {"-7.9", -7}, {"0.5", 0}, {"-0.5", 0}, {"9223372036854775807.99", kMax64},
        {"-9223372036854775808.99", kMin},
    };
    for (const auto& [text, value] : truncated) EXPECT_EQ(dec(text).to_int64_truncated().value_or(42), value) << text;
    // The literals are wrapped because a braced list in a range for needs one element type, and
    // kMax is a string_view. The first two values lie one step past each edge.
    for (const std::string_view text : {std::string_view("9223372036854775808"), std::string_view("-9223372036854775809"), kMax}) {
        const auto r = dec(text).to_int64_truncated();
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind, DecimalErrorKind::Overflow);
    }
}

TEST(DecimalConvert, FromPartsAndSigns) {
    // 96 one bits, the largest mantissa that from_parts accepts; the second check below goes one
    // higher.
    const UInt128 max = (UInt128{1} << 96) - 1;
    EXPECT_EQ(outcome(Decimal::from_parts(max, 28, true)), "-7.9228162514264337593543950335");
    EXPECT_EQ(outcome(Decimal::from_parts(max + 1, 0, false)), "error:overflow");
    EXPECT_EQ(outcome(Decimal::from_parts(1, 29, false)), "error:scale");
    EXPECT_EQ(outcome(Decimal::from_parts(1050, 2, false)), "10.50");

    // The sign given with a zero mantissa is dropped, but the scale of 2 stays and shows in the
    // printed 0.00. Negating a zero gives no minus sign either.
    const Decimal negative_zero = Decimal::from_parts(0, 2, true).value();
    EXPECT_FALSE(negative_zero.is_negative());
    EXPECT_EQ(negative_zero.to_string(), "0.00");
    EXPECT_FALSE(Decimal{}.negated().is_negative());
    EXPECT_EQ(Decimal{}.to_string(), "0");

    const Decimal d = dec("-1.50");
    EXPECT_TRUE(d.is_negative());
    EXPECT_FALSE(d.is_positive());
    EXPECT_TRUE(d.abs().identical(dec("1.50")));
    EXPECT_TRUE(d.negated().identical(dec("1.50")));
    // Two negations must restore the scale as well as the value.
    EXPECT_TRUE(d.negated().negated().identical(d));
}

}  // namespace
}  // namespace vorandel
