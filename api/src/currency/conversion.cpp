#include "vorandel/api/currency/conversion.hpp"

namespace vorandel::api::currency {
namespace {

Decimal unit_of(std::uint32_t decimals) { return *Decimal::from_parts(1, decimals, false); }

// a / b (both above zero) rounded half away from zero to `decimals` places, decided
// exactly: the quotient's own last digit is rounded, so the result is settled against the
// products of the divisor with the candidate and with the half-way point.
std::optional<Decimal> divide_half_away(const Decimal& a, const Decimal& b, std::uint32_t decimals) {
    auto quotient = a.div(b);
    if (!quotient) return std::nullopt;
    const Decimal unit = unit_of(decimals);
    const Decimal half = *Decimal::from_parts(5, decimals + 1, false);
    Decimal candidate = quotient->round_dp(decimals, RoundingMode::TowardZero);
    // The quotient's rounding may have carried it over a step: step back.
    if (auto back = candidate.mul(b); back && *back > a && candidate.is_positive()) {
        if (auto lower = candidate.sub(unit)) candidate = *lower;
    }
    auto midpoint = candidate.add(half);
    if (!midpoint) return std::nullopt;
    auto at_midpoint = midpoint->mul(b);
    if (!at_midpoint) return std::nullopt;
    if (*at_midpoint <= a) {
        auto up = candidate.add(unit);
        if (!up) return std::nullopt;
        candidate = *up;
    }
    return candidate;
}

}  // namespace

Decimal ConversionRate::multiplier() const {
    if (!divide) return figure;
    auto inverse = Decimal::from_int(1).div(figure);
    return inverse ? *inverse : Decimal{};
}

std::optional<Decimal> convert_at_rate(const Decimal& amount, const ConversionRate& rate, std::uint32_t decimals) {
    if (decimals > kMostCurrencyDecimals) decimals = kMostCurrencyDecimals;
    if (!rate.figure.is_positive()) return std::nullopt;
    std::optional<Decimal> magnitude;
    if (rate.divide) {
        magnitude = divide_half_away(amount.abs(), rate.figure, decimals);
    } else if (auto product = amount.abs().mul(rate.figure)) {
        magnitude = product->round_dp(decimals, RoundingMode::HalfAwayFromZero);
    }
    if (!magnitude) return std::nullopt;
    auto written = magnitude->rescale(decimals);
    if (!written) return std::nullopt;
    return amount.is_negative() ? written->negated() : *written;
}

}  // namespace vorandel::api::currency
