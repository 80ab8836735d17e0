#pragma once
// The one conversion of an amount from one currency into another, used by every reader
// of the exchange rates: bookings, the revaluation, the conversion route and the drafts
// of the payment and webshop syncs.

#include <cstdint>
#include <optional>

#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::currency {

// A rate ready to convert with, as one stored row gives it. A row of (from, to) says what
// one unit of `from` is worth in `to`: the amount is multiplied by `figure`. A row of the
// opposite pair (to, from) is the rate as a service quotes it, how many units of `from`
// one unit of `to` buys (1 EUR = 133.16 JPY converts JPY into EUR): the amount is divided
// by `figure` (`divide` set). The figure is kept exactly as stored; no inverse is rounded.
struct ConversionRate {
    Decimal figure;
    bool divide = false;
    // One unit of `from` in `to`: the figure, or 1 / figure at the full precision of the
    // decimal (28 places where it does not end sooner).
    [[nodiscard]] Decimal multiplier() const;
};

// The most decimals a currency's amounts are kept in.
inline constexpr std::uint32_t kMostCurrencyDecimals = 8;

// `amount` at the rate, rounded once, half away from zero, to `decimals` places (at most
// kMostCurrencyDecimals) and written with exactly that many (7509.76; 7510 for a currency
// without decimals). A division is rounded exactly, whatever the digits of the quotient.
// None when the rate is not above zero or the result does not fit the decimal.
std::optional<Decimal> convert_at_rate(const Decimal& amount, const ConversionRate& rate, std::uint32_t decimals);

}  // namespace vorandel::api::currency
