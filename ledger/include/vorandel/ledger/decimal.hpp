#pragma once
// Exact decimal number for money, rates and percentages.
//
// Value = (-1)^negative * mantissa / 10^scale, with a 96-bit unsigned mantissa
// and a scale of 0..28. A decimal keeps its scale: 10.50 and 10.5 compare equal
// but print differently. Arithmetic is checked: overflow is an error value,
// never a wrap. Rounding is always explicit.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorandel {

// 128-bit unsigned integer holding the 96-bit mantissa (a GCC/Clang extension;
// __extension__ keeps -Wpedantic quiet in every file that includes this header).
__extension__ typedef unsigned __int128 UInt128;

enum class DecimalErrorKind : std::uint8_t {
    Empty,             // no digits at all
    InvalidCharacter,  // a character that does not belong in a number
    Overflow,          // the value does not fit in 96 bits (at any usable scale)
    ScaleExceeded,     // more than 28 fractional digits were required
    DivisionByZero,
    Inexact,           // an exact reading was asked for and the text holds more digits than fit
};

struct DecimalError {
    DecimalErrorKind kind;
    std::string message;  // human readable description of the fault
};

enum class RoundingMode : std::uint8_t {
    HalfEven,          // banker's rounding: 2.345 -> 2.34, 2.355 -> 2.36
    HalfAwayFromZero,  // commercial rounding: 2.345 -> 2.35, -2.345 -> -2.35
    TowardZero,        // truncation
};

class Decimal {
public:
    static constexpr std::uint32_t kMaxScale = 28;

    // Zero with scale 0.
    constexpr Decimal() = default;

    // Whole numbers.
    static Decimal from_int(std::int64_t value);

    // Builds mantissa/10^scale; an error when the mantissa exceeds 96 bits or scale > 28.
    static std::expected<Decimal, DecimalError> from_parts(UInt128 mantissa, std::uint32_t scale,
                                                           bool negative);

    // Plain notation: optional sign ("+" or "-"), digits, optional "." and digits
    // ("12.50", "-3", ".5", "5." are accepted; no blanks, no thousands separators).
    // The scale is the number of fractional digits written. More than 28 fractional
    // digits are rounded half-even to fit; an integer part beyond 96 bits is Overflow.
    static std::expected<Decimal, DecimalError> parse(std::string_view text);

    // Exponent notation ("1.25e1", "5E-3", "-2.5e+2"); also accepts plain notation.
    // The scale follows from the digits and the exponent (1.25e1 -> 12.5, 1e2 -> 100).
    static std::expected<Decimal, DecimalError> parse_scientific(std::string_view text);

    // Plain text, tried first, then exponent notation (the reading rule for JSON decimals).
    static std::expected<Decimal, DecimalError> parse_plain_or_scientific(std::string_view text);

    // The same readings for outside input, which is never rounded: a text whose value
    // cannot be kept exactly (a non-zero digit beyond 28 fractional digits or beyond
    // 96 bits) is Inexact; an integer part beyond 96 bits stays Overflow. Zeros that do
    // not fit are dropped, lowering the scale ("1.000...0" with 30 zeros reads as 1 with scale 28).
    static std::expected<Decimal, DecimalError> parse_exact(std::string_view text);
    static std::expected<Decimal, DecimalError> parse_plain_or_scientific_exact(std::string_view text);

    // Plain notation with exactly `scale` fractional digits; "-" for negative non-zero values.
    // Never exponent notation. A negative zero prints without sign.
    [[nodiscard]] std::string to_string() const;

    [[nodiscard]] std::uint32_t scale() const { return scale_; }
    [[nodiscard]] bool is_zero() const { return mantissa_ == 0; }
    [[nodiscard]] bool is_negative() const { return negative_ && mantissa_ != 0; }
    [[nodiscard]] bool is_positive() const { return !negative_ && mantissa_ != 0; }
    [[nodiscard]] UInt128 mantissa() const { return mantissa_; }

    [[nodiscard]] Decimal abs() const;
    [[nodiscard]] Decimal negated() const;

    // Checked arithmetic.
    // add/sub: result scale = max of the two scales (reduced, with half-even rounding,
    //   only when the exact result would not fit in 96 bits; Overflow when it cannot fit at scale 0).
    // mul: result scale = sum of the scales, reduced with half-even rounding when above 28
    //   or when the mantissa would not fit; Overflow when it cannot fit at scale 0.
    // div: exact quotient when it terminates, with scale max(0, s1 - s2) or more as needed;
    //   otherwise as many fractional digits as fit (at most 28), last digit rounded half-even.
    //   DivisionByZero when the divisor is zero.
    [[nodiscard]] std::expected<Decimal, DecimalError> add(const Decimal& other) const;
    [[nodiscard]] std::expected<Decimal, DecimalError> sub(const Decimal& other) const;
    [[nodiscard]] std::expected<Decimal, DecimalError> mul(const Decimal& other) const;
    [[nodiscard]] std::expected<Decimal, DecimalError> div(const Decimal& other) const;

    // Rounds to `dp` fractional digits. When the scale is already <= dp the value is
    // returned unchanged (the scale is not raised).
    [[nodiscard]] Decimal round_dp(std::uint32_t dp, RoundingMode mode = RoundingMode::HalfEven) const;

    // Same value written with exactly `new_scale` digits (raising the scale pads zeros;
    // lowering rounds with `mode`). Overflow when padding does not fit; new_scale <= 28.
    [[nodiscard]] std::expected<Decimal, DecimalError> rescale(std::uint32_t new_scale,
                                                               RoundingMode mode = RoundingMode::HalfEven) const;

    // Removes trailing fractional zeros (10.500 -> 10.5, 3.00 -> 3).
    [[nodiscard]] Decimal normalized() const;

    // Whole-number part truncated toward zero, when it fits in 64 bits.
    [[nodiscard]] std::expected<std::int64_t, DecimalError> to_int64_truncated() const;

    // Comparison by value: 10.5 == 10.50.
    friend bool operator==(const Decimal& a, const Decimal& b);
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

    // Exact equality of value and scale (10.5 vs 10.50 differ).
    [[nodiscard]] bool identical(const Decimal& other) const {
        return mantissa_ == other.mantissa_ && scale_ == other.scale_ && is_negative() == other.is_negative();
    }

private:
    // Trusted construction for already checked parts (mantissa < 2^96, scale <= 28).
    static Decimal make(UInt128 mantissa, std::uint32_t scale, bool negative);

    UInt128 mantissa_ = 0;  // always < 2^96
    std::uint8_t scale_ = 0;          // 0..28
    bool negative_ = false;
};

}  // namespace vorandel
