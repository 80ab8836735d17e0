#include "vorandel/ledger/decimal.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorandel {
namespace {

using u128 = UInt128;

constexpr u128 kMaxMantissa = (u128{1} << 96) - 1;  // 79228162514264337593543950335
constexpr std::uint32_t kMaxScale = Decimal::kMaxScale;
constexpr u128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// 10^0 .. 10^38 (10^38 is the largest power of ten below 2^128).
constexpr std::array<u128, 39> kPow10 = [] {
    std::array<u128, 39> table{};
    u128 value = 1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = value;
        if (i + 1 < table.size()) value *= 10;
    }
    return table;
}();

// kMaxMantissa split by 10^k: q * 10^k + d stays within 96 bits exactly when
// q < kMaxDiv[k], or q == kMaxDiv[k] and d <= kMaxMod[k].
constexpr std::array<u128, kMaxScale + 1> kMaxDiv = [] {
    std::array<u128, kMaxScale + 1> table{};
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = kMaxMantissa / kPow10[k];
    return table;
}();
constexpr std::array<u128, kMaxScale + 1> kMaxMod = [] {
    std::array<u128, kMaxScale + 1> table{};
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = kMaxMantissa % kPow10[k];
    return table;
}();

// m * 10^k < 2^127 exactly when m < kShiftLimit[k]; at and above the limit the
// product is far beyond 96 bits. Used to align scales in 128 bits when possible.
constexpr std::array<u128, kMaxScale + 1> kShiftLimit = [] {
    std::array<u128, kMaxScale + 1> table{};
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = (u128{1} << 127) / kPow10[k];
    return table;
}();

bool fits_after_shift(u128 q, std::uint32_t k, u128 d) {
    return q < kMaxDiv[k] || (q == kMaxDiv[k] && d <= kMaxMod[k]);
}

std::unexpected<DecimalError> fail(DecimalErrorKind kind, std::string message) {
    return std::unexpected(DecimalError{kind, std::move(message)});
}
std::unexpected<DecimalError> overflow() { return fail(DecimalErrorKind::Overflow, "decimal overflow"); }
std::unexpected<DecimalError> inexact() {
    return fail(DecimalErrorKind::Inexact, "more significant digits than a decimal keeps exactly");
}

// Decides whether a quotient q must be raised by one when the dropped part is
// r / p of a unit (0 <= r < p, p even or p == 10^k), plus `sticky` when further
// non-zero digits were dropped before. Works on magnitudes: every mode is symmetric.
bool rounds_up(bool q_is_odd, u128 r, u128 p, bool sticky, RoundingMode mode) {
    if (mode == RoundingMode::TowardZero) return false;
    const u128 rest = p - r;
    if (r < rest) return false;
    if (r > rest || sticky) return true;
    return mode == RoundingMode::HalfAwayFromZero || q_is_odd;  // exactly half
}

// m / 10^k rounded with `mode` (`sticky`: the value was already a little above m).
u128 round_pow10(u128 m, std::uint32_t k, bool sticky, RoundingMode mode) {
    if (k == 0) return m;
    if (k >= kPow10.size()) return 0;  // m < 2^128 < half of 10^39: always rounds to zero
    const u128 p = kPow10[k];
    const u128 q = m / p;
    const u128 r = m - q * p;
    return q + (rounds_up((q & 1) != 0, r, p, sticky, mode) ? 1 : 0);
}

struct Scaled {
    u128 mantissa;
    std::uint32_t scale;
};

// Brings m / 10^scale to a scale of at most 28 and a mantissa within 96 bits by
// dropping as few digits as possible, rounding with `mode`. At least `min_drop`
// digits are dropped (1 when `sticky` says digits were dropped before).
std::optional<Scaled> fit(u128 m, std::uint32_t scale, bool sticky, std::uint32_t min_drop,
                          RoundingMode mode = RoundingMode::HalfEven) {
    std::uint32_t k = std::max(min_drop, scale > kMaxScale ? scale - kMaxScale : 0U);
    if (k == 0) {
        if (m <= kMaxMantissa) return Scaled{m, scale};
        k = 1;
    }
    for (; k <= scale; ++k) {
        const u128 q = round_pow10(m, k, sticky, mode);
        if (q <= kMaxMantissa) return Scaled{q, scale - k};
    }
    return std::nullopt;
}

// Unsigned integer of 256 bits in 32-bit limbs, little end first. Only what the
// wide paths of add, sub and mul need.
struct Wide {
    std::array<std::uint32_t, 8> limb{};

    static Wide of(u128 v) {
        Wide w;
        for (std::size_t i = 0; i < 4; ++i) {
            w.limb[i] = static_cast<std::uint32_t>(v);
            v >>= 32;
        }
        return w;
    }

    static Wide product(u128 a, u128 b) {
        const Wide x = of(a);
        const Wide y = of(b);
        Wide w;
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < 4; ++j) {
                const std::uint64_t cur =
                    std::uint64_t{x.limb[i]} * y.limb[j] + w.limb[i + j] + carry;
                w.limb[i + j] = static_cast<std::uint32_t>(cur);
                carry = cur >> 32;
            }
            w.limb[i + 4] = static_cast<std::uint32_t>(carry);
        }
        return w;
    }

    // Callers keep the product below 2^256.
    void mul_small(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (auto& l : limb) {
            const std::uint64_t cur = std::uint64_t{l} * factor + carry;
            l = static_cast<std::uint32_t>(cur);
            carry = cur >> 32;
        }
    }

    void mul_pow10(std::uint32_t k) {
        while (k > 0) {
            const std::uint32_t step = std::min(k, 9U);
            mul_small(static_cast<std::uint32_t>(kPow10[step]));
            k -= step;
        }
    }

    // Divides in place, returns the remainder. A constant divisor lets the compiler
    // replace the 64-bit divisions by multiplications.
    template <std::uint32_t divisor>
    std::uint32_t div_small() {
        std::size_t top = limb.size();
        while (top > 0 && limb[top - 1] == 0) --top;
        std::uint64_t rem = 0;
        for (std::size_t i = top; i-- > 0;) {
            const std::uint64_t cur = (rem << 32) | limb[i];
            limb[i] = static_cast<std::uint32_t>(cur / divisor);
            rem = cur % divisor;
        }
        return static_cast<std::uint32_t>(rem);
    }

    void add(const Wide& o) {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limb.size(); ++i) {
            const std::uint64_t cur = std::uint64_t{limb[i]} + o.limb[i] + carry;
            limb[i] = static_cast<std::uint32_t>(cur);
            carry = cur >> 32;
        }
    }

    // Requires *this >= o.
    void sub(const Wide& o) {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < limb.size(); ++i) {
            const std::uint64_t cur = std::uint64_t{limb[i]} - o.limb[i] - borrow;
            limb[i] = static_cast<std::uint32_t>(cur);
            borrow = (cur >> 32) != 0 ? 1 : 0;
        }
    }

    [[nodiscard]] bool fits128() const { return (limb[4] | limb[5] | limb[6] | limb[7]) == 0; }

    [[nodiscard]] u128 low128() const {
        u128 v = 0;
        for (std::size_t i = 4; i-- > 0;) v = (v << 32) | limb[i];
        return v;
    }

    friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
        for (std::size_t i = a.limb.size(); i-- > 0;) {
            if (a.limb[i] != b.limb[i]) return a.limb[i] <=> b.limb[i];
        }
        return std::strong_ordering::equal;
    }
};

// fit() for a value of up to 256 bits.
std::optional<Scaled> fit_wide(Wide v, std::uint32_t scale) {
    if (v.fits128()) return fit(v.low128(), scale, false, 0);
    // Drop digits until the value is below 2^124; those digits only matter as "non-zero".
    bool sticky = false;
    std::uint32_t dropped = 0;
    while (!(v.fits128() && v.limb[3] < (1U << 28))) {
        // Nine digits at once while the value is at least 2^154 (> 2^124 * 10^9).
        const bool far = (v.limb[5] | v.limb[6] | v.limb[7]) != 0 || v.limb[4] >= (1U << 26);
        const std::uint32_t rest = far ? v.div_small<1'000'000'000U>() : v.div_small<10U>();
        sticky = sticky || rest != 0;
        dropped += far ? 9 : 1;
    }
    // The rest is still above 2^96, so at least one more digit goes.
    if (dropped >= scale) return std::nullopt;
    return fit(v.low128(), scale - dropped, sticky, 1);
}

std::string describe_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return std::string("invalid character '") + c + "' in decimal";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("invalid byte 0x") + kHex[byte >> 4] + kHex[byte & 0xf] + " in decimal";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of a number written as <int_part>.<frac_part>, read as one digit string.
struct DigitText {
    std::string_view int_part;
    std::string_view frac_part;

    [[nodiscard]] std::int64_t size() const {
        return static_cast<std::int64_t>(int_part.size() + frac_part.size());
    }
    // Digit at position i of the string; zero outside it.
    [[nodiscard]] std::uint32_t at(std::int64_t i) const {
        if (i < 0 || i >= size()) return 0;
        const auto idx = static_cast<std::size_t>(i);
        const char c = idx < int_part.size() ? int_part[idx] : frac_part[idx - int_part.size()];
        return static_cast<std::uint32_t>(c - '0');
    }
    [[nodiscard]] std::int64_t first_non_zero() const {
        for (std::int64_t i = 0; i < size(); ++i) {
            if (at(i) != 0) return i;
        }
        return -1;
    }
    [[nodiscard]] bool any_non_zero_from(std::int64_t i) const {
        for (i = std::max<std::int64_t>(i, 0); i < size(); ++i) {
            if (at(i) != 0) return true;
        }
        return false;
    }
};

// The value of the digit string with the decimal point after `point` digits (point
// may lie before or beyond the string). The scale is the number of digits after the
// point, rounded half-even down to what fits (28 digits and 96 bits at most). With
// `exact`, dropping a non-zero digit is refused (Inexact) instead; dropped zeros only
// lower the scale.
std::expected<Scaled, DecimalError> assemble(const DigitText& digits, std::int64_t point, bool exact = false) {
    const std::int64_t len = digits.size();
    const std::int64_t wanted = std::max<std::int64_t>(0, len - point);
    const std::int64_t first = digits.first_non_zero();
    if (first < 0) return Scaled{0, static_cast<std::uint32_t>(std::min<std::int64_t>(wanted, kMaxScale))};
    if (point - first > 29) return overflow();  // 30 or more integer digits

    u128 m = 0;
    for (std::int64_t i = first; i < point; ++i) {
        const std::uint32_t d = digits.at(i);
        if (!fits_after_shift(m, 1, d)) return overflow();
        m = m * 10 + d;
    }
    std::uint32_t scale = 0;
    while (scale < wanted && scale < kMaxScale) {
        const std::uint32_t d = digits.at(point + scale);
        if (!fits_after_shift(m, 1, d)) break;
        m = m * 10 + d;
        ++scale;
    }
    if (scale == wanted) return Scaled{m, scale};

    const std::int64_t next = point + scale;
    if (exact) {
        if (digits.any_non_zero_from(next)) return inexact();
        return Scaled{m, scale};
    }
    u128 digit = digits.at(next);
    bool sticky = digits.any_non_zero_from(next + 1);
    if (rounds_up((m & 1) != 0, digit, 10, sticky, RoundingMode::HalfEven)) {
        if (m < kMaxMantissa) return Scaled{m + 1, scale};
        // Rounding up would leave 96 bits: give up one more digit.
        if (scale == 0) return overflow();
        digit = m % 10;
        m /= 10;
        --scale;
        sticky = true;
        if (rounds_up((m & 1) != 0, digit, 10, sticky, RoundingMode::HalfEven)) ++m;
    }
    return Scaled{m, scale};
}

struct PlainText {
    bool negative = false;
    DigitText digits;
    std::size_t end = 0;  // first position not taken
};

// Reads [sign] digits [. digits] from the start of text, stopping at the first other character.
PlainText scan_plain(std::string_view text) {
    PlainText out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        out.negative = text[i] == '-';
        ++i;
    }
    const std::size_t int_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    out.digits.int_part = text.substr(int_begin, i - int_begin);
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t frac_begin = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        out.digits.frac_part = text.substr(frac_begin, i - frac_begin);
    }
    out.end = i;
    return out;
}

std::unexpected<DecimalError> no_digits() { return fail(DecimalErrorKind::Empty, "no digits in decimal"); }
std::unexpected<DecimalError> empty_text() { return fail(DecimalErrorKind::Empty, "empty decimal text"); }

// Writes the decimal digits of m backwards ending at `end`; returns the first digit.
char* write_digits(u128 m, char* end) {
    constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;  // 10^19
    char* p = end;
    while (m > kU64Max) {
        const u128 q = m / kChunk;
        auto chunk = static_cast<std::uint64_t>(m - q * kChunk);
        for (int i = 0; i < 19; ++i) {
            *--p = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
        m = q;
    }
    auto small = static_cast<std::uint64_t>(m);
    do {
        *--p = static_cast<char>('0' + small % 10);
        small /= 10;
    } while (small != 0);
    return p;
}

}  // namespace

Decimal Decimal::make(UInt128 mantissa, std::uint32_t scale, bool negative) {
    Decimal d;
    d.mantissa_ = mantissa;
    d.scale_ = static_cast<std::uint8_t>(scale);
    d.negative_ = negative && mantissa != 0;
    return d;
}

Decimal Decimal::from_int(std::int64_t value) {
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return make(magnitude, 0, negative);
}

std::expected<Decimal, DecimalError> Decimal::from_parts(UInt128 mantissa, std::uint32_t scale, bool negative) {
    if (mantissa > kMaxMantissa) return overflow();
    if (scale > kMaxScale) return fail(DecimalErrorKind::ScaleExceeded, "more than 28 fractional digits");
    return make(mantissa, scale, negative);
}

namespace {

std::expected<Decimal, DecimalError> parse_plain_text(std::string_view text, bool exact);
std::expected<Decimal, DecimalError> parse_scientific_text(std::string_view text, bool exact);

}  // namespace

std::expected<Decimal, DecimalError> Decimal::parse(std::string_view text) { return parse_plain_text(text, false); }

std::expected<Decimal, DecimalError> Decimal::parse_exact(std::string_view text) { return parse_plain_text(text, true); }

std::expected<Decimal, DecimalError> Decimal::parse_scientific(std::string_view text) {
    return parse_scientific_text(text, false);
}

std::expected<Decimal, DecimalError> Decimal::parse_plain_or_scientific(std::string_view text) {
    auto plain = parse_plain_text(text, false);
    if (plain || plain.error().kind != DecimalErrorKind::InvalidCharacter) return plain;
    return parse_scientific_text(text, false);
}

std::expected<Decimal, DecimalError> Decimal::parse_plain_or_scientific_exact(std::string_view text) {
    auto plain = parse_plain_text(text, true);
    if (plain || plain.error().kind != DecimalErrorKind::InvalidCharacter) return plain;
    return parse_scientific_text(text, true);
}

namespace {

std::expected<Decimal, DecimalError> parse_plain_text(std::string_view text, bool exact) {
    if (text.empty()) return empty_text();
    const PlainText plain = scan_plain(text);
    if (plain.end != text.size()) return fail(DecimalErrorKind::InvalidCharacter, describe_character(text[plain.end]));
    const DigitText& digits = plain.digits;
    if (digits.size() == 0) return no_digits();

    // Up to 19 digits fit in 64 bits: every ordinary amount.
    const auto frac_len = static_cast<std::uint32_t>(digits.frac_part.size());
    if (digits.size() <= 19) {
        std::uint64_t m = 0;
        for (const char c : digits.int_part) m = m * 10 + static_cast<std::uint64_t>(c - '0');
        for (const char c : digits.frac_part) m = m * 10 + static_cast<std::uint64_t>(c - '0');
        return Decimal::from_parts(m, frac_len, plain.negative);
    }
    // Up to 28 digits always fit in 96 bits (10^28 < 2^96) and need no rounding.
    if (digits.size() <= 28) {
        u128 m = 0;
        for (const char c : digits.int_part) m = m * 10 + static_cast<unsigned>(c - '0');
        for (const char c : digits.frac_part) m = m * 10 + static_cast<unsigned>(c - '0');
        return Decimal::from_parts(m, frac_len, plain.negative);
    }
    auto scaled = assemble(digits, static_cast<std::int64_t>(digits.int_part.size()), exact);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    return Decimal::from_parts(scaled->mantissa, scaled->scale, plain.negative);
}

std::expected<Decimal, DecimalError> parse_scientific_text(std::string_view text, bool exact) {
    if (text.empty()) return empty_text();
    const PlainText plain = scan_plain(text);
    const DigitText& digits = plain.digits;
    std::size_t i = plain.end;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E') && digits.size() > 0) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exponent_begin = i;
        while (i < text.size() && is_digit(text[i])) {
            // Saturate far beyond any usable exponent; the result is then zero or Overflow anyway.
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
            ++i;
        }
        if (i == exponent_begin) {
            if (i == text.size()) return fail(DecimalErrorKind::InvalidCharacter, "missing exponent digits in decimal");
            return fail(DecimalErrorKind::InvalidCharacter, describe_character(text[i]));
        }
        if (exponent_negative) exponent = -exponent;
    }
    if (i != text.size()) return fail(DecimalErrorKind::InvalidCharacter, describe_character(text[i]));
    if (digits.size() == 0) return no_digits();

    auto scaled = assemble(digits, static_cast<std::int64_t>(digits.int_part.size()) + exponent, exact);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    return Decimal::from_parts(scaled->mantissa, scaled->scale, plain.negative);
}

}  // namespace

std::string Decimal::to_string() const {
    char buf[64];  // 29 digits, or "0." and 28 fraction digits, and a sign
    char* const end = buf + sizeof(buf);
    char* first = write_digits(mantissa_, end);
    // At least one digit stays in front of the point: 0.09, not .09.
    while (end - first <= static_cast<std::ptrdiff_t>(scale_)) *--first = '0';
    std::string out;
    out.reserve(static_cast<std::size_t>(end - first) + 2);
    if (is_negative()) out.push_back('-');
    if (scale_ == 0) {
        out.append(first, end);
    } else {
        char* const point = end - scale_;
        out.append(first, point);
        out.push_back('.');
        out.append(point, end);
    }
    return out;
}

Decimal Decimal::abs() const { return make(mantissa_, scale_, false); }

Decimal Decimal::negated() const { return make(mantissa_, scale_, !negative_); }

namespace {

struct Signed {
    u128 mantissa;
    std::uint32_t scale;
    bool negative;
};

std::expected<Signed, DecimalError> add_signed(u128 ma, std::uint32_t sa, bool na, u128 mb, std::uint32_t sb,
                                               bool nb) {
    const std::uint32_t scale = std::max(sa, sb);
    const std::uint32_t shift = sa > sb ? sa - sb : sb - sa;
    u128& low = sa < sb ? ma : mb;  // the operand that is brought to the common scale
    if (low < kShiftLimit[shift]) {
        low *= kPow10[shift];  // < 2^127, so the sum below stays within 128 bits
        u128 sum = 0;
        bool negative = na;
        if (na == nb) {
            sum = ma + mb;
        } else if (ma >= mb) {
            sum = ma - mb;
        } else {
            sum = mb - ma;
            negative = nb;
        }
        if (sum <= kMaxMantissa) return Signed{sum, scale, negative};
        const auto fitted = fit(sum, scale, false, 0);
        if (!fitted) return overflow();
        return Signed{fitted->mantissa, fitted->scale, negative};
    }
    Wide wa = Wide::of(ma);
    Wide wb = Wide::of(mb);
    (sa < sb ? wa : wb).mul_pow10(shift);
    bool negative = na;
    if (na == nb) {
        wa.add(wb);
    } else if (wa >= wb) {
        wa.sub(wb);
    } else {
        wb.sub(wa);
        wa = wb;
        negative = nb;
    }
    const auto fitted = fit_wide(wa, scale);
    if (!fitted) return overflow();
    return Signed{fitted->mantissa, fitted->scale, negative};
}

}  // namespace

std::expected<Decimal, DecimalError> Decimal::add(const Decimal& other) const {
    auto r = add_signed(mantissa_, scale_, is_negative(), other.mantissa_, other.scale_, other.is_negative());
    if (!r) return std::unexpected(std::move(r.error()));
    return make(r->mantissa, r->scale, r->negative);
}

std::expected<Decimal, DecimalError> Decimal::sub(const Decimal& other) const {
    auto r = add_signed(mantissa_, scale_, is_negative(), other.mantissa_, other.scale_, !other.is_negative());
    if (!r) return std::unexpected(std::move(r.error()));
    return make(r->mantissa, r->scale, r->negative);
}

std::expected<Decimal, DecimalError> Decimal::mul(const Decimal& other) const {
    const std::uint32_t scale = std::uint32_t{scale_} + other.scale_;
    const bool negative = is_negative() != other.is_negative();
    std::optional<Scaled> fitted;
    if (mantissa_ <= kU64Max && other.mantissa_ <= kU64Max) {
        const u128 product = mantissa_ * other.mantissa_;
        if (product <= kMaxMantissa && scale <= kMaxScale) return make(product, scale, negative);
        fitted = fit(product, scale, false, 0);
    } else {
        fitted = fit_wide(Wide::product(mantissa_, other.mantissa_), scale);
    }
    if (!fitted) return overflow();
    return make(fitted->mantissa, fitted->scale, negative);
}

std::expected<Decimal, DecimalError> Decimal::div(const Decimal& other) const {
    if (other.mantissa_ == 0) return fail(DecimalErrorKind::DivisionByZero, "division by zero");
    const bool negative = is_negative() != other.is_negative();
    const u128 divisor = other.mantissa_;
    // Smallest scale the quotient may have: a / b = (ma * 10^align / mb) / 10^base.
    const std::uint32_t base = scale_ > other.scale_ ? scale_ - other.scale_ : 0U;
    std::uint32_t align = other.scale_ > scale_ ? other.scale_ - scale_ : 0U;
    if (mantissa_ == 0) return make(0, base, false);

    // Long division, up to nine decimal digits per step: r < divisor < 2^96, so r * 10^9 < 2^126.
    u128 q = mantissa_ / divisor;
    u128 r = mantissa_ - q * divisor;
    while (align > 0) {
        const std::uint32_t step = std::min(align, 9U);
        const u128 p = kPow10[step];
        const u128 rr = r * p;
        const u128 d = rr / divisor;
        if (!fits_after_shift(q, step, d)) return overflow();  // the whole part exceeds 96 bits
        q = q * p + d;
        r = rr - d * divisor;
        align -= step;
    }

    std::uint32_t scale = base;
    while (r != 0 && scale < kMaxScale) {
        const std::uint32_t step = std::min(kMaxScale - scale, 9U);
        const u128 p = kPow10[step];
        const u128 rr = r * p;
        const u128 d = rr / divisor;
        if (fits_after_shift(q, step, d)) {
            q = q * p + d;
            r = rr - d * divisor;
            scale += step;
            continue;
        }
        // Not all of these digits fit: take them one by one while they do.
        while (r != 0 && scale < kMaxScale) {
            const u128 r10 = r * 10;
            const u128 d1 = r10 / divisor;
            if (!fits_after_shift(q, 1, d1)) break;
            q = q * 10 + d1;
            r = r10 - d1 * divisor;
            ++scale;
        }
        break;
    }

    if (r == 0) {
        // Exact: the last step may have produced trailing zeros that are not needed.
        while (scale > base && q % 10 == 0) {
            q /= 10;
            --scale;
        }
        return make(q, scale, negative);
    }
    if (rounds_up((q & 1) != 0, r, divisor, false, RoundingMode::HalfEven)) {
        if (q < kMaxMantissa) {
            ++q;
        } else {
            // q + 1 needs 97 bits: one digit less, rounding the exact value again.
            if (scale == 0) return overflow();
            const u128 digit = q % 10;
            q /= 10;
            --scale;
            if (rounds_up((q & 1) != 0, digit, 10, true, RoundingMode::HalfEven)) ++q;
        }
    }
    return make(q, scale, negative);
}

Decimal Decimal::round_dp(std::uint32_t dp, RoundingMode mode) const {
    if (scale_ <= dp) return *this;
    return make(round_pow10(mantissa_, scale_ - dp, false, mode), dp, negative_);
}

std::expected<Decimal, DecimalError> Decimal::rescale(std::uint32_t new_scale, RoundingMode mode) const {
    if (new_scale > kMaxScale) return fail(DecimalErrorKind::ScaleExceeded, "more than 28 fractional digits");
    if (new_scale < scale_) return round_dp(new_scale, mode);
    const std::uint32_t shift = new_scale - scale_;
    if (!fits_after_shift(mantissa_, shift, 0)) return overflow();
    return make(mantissa_ * kPow10[shift], new_scale, negative_);
}

Decimal Decimal::normalized() const {
    u128 m = mantissa_;
    std::uint32_t scale = scale_;
    while (scale > 0 && m % 10 == 0) {
        m /= 10;
        --scale;
    }
    return make(m, scale, negative_);
}

std::expected<std::int64_t, DecimalError> Decimal::to_int64_truncated() const {
    const u128 whole = mantissa_ / kPow10[scale_];
    constexpr u128 kLimit = u128{1} << 63;
    if (is_negative()) {
        if (whole < kLimit) return -static_cast<std::int64_t>(whole);
        if (whole == kLimit) return std::numeric_limits<std::int64_t>::min();
    } else if (whole < kLimit) {
        return static_cast<std::int64_t>(whole);
    }
    return fail(DecimalErrorKind::Overflow, "decimal does not fit in a 64-bit integer");
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    const int sign_a = a.is_negative() ? -1 : (a.is_zero() ? 0 : 1);
    const int sign_b = b.is_negative() ? -1 : (b.is_zero() ? 0 : 1);
    if (sign_a != sign_b || sign_a == 0) return sign_a <=> sign_b;

    std::strong_ordering magnitude = std::strong_ordering::equal;
    if (a.scale_ == b.scale_) {
        magnitude = a.mantissa_ <=> b.mantissa_;
    } else {
        const bool a_low = a.scale_ < b.scale_;
        const u128 low = a_low ? a.mantissa_ : b.mantissa_;
        const u128 high = a_low ? b.mantissa_ : a.mantissa_;
        const std::uint32_t shift = a_low ? b.scale_ - a.scale_ : a.scale_ - b.scale_;
        // At or above the limit the shifted value is beyond 2^96 > high.
        const std::strong_ordering low_vs_high =
            low < kShiftLimit[shift] ? (low * kPow10[shift]) <=> high : std::strong_ordering::greater;
        magnitude = a_low ? low_vs_high : 0 <=> low_vs_high;
    }
    return sign_a > 0 ? magnitude : 0 <=> magnitude;
}

}  // namespace vorandel
