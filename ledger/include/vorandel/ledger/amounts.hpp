#pragma once
// Amount helpers shared by reports, mails, exports and the margin scheme.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel {

// Exactly two decimals (further digits cut off, not rounded), with a decimal comma:
// 1234.567 -> "1234,56", -3 -> "-3,00". No thousands separator.
std::string format_decimal_with_comma(const Decimal& amount);

// Totals of booked lines given as (side, amount text) pairs: "Debit" lines add to the
// first total, "Credit" lines to the second, other side texts are ignored. An empty
// amount counts as 0; an amount that is not a decimal is an error, never read as 0.
Result<std::pair<Decimal, Decimal>> sum_debit_credit_totals(
    std::vector<std::pair<std::string, std::string>> side_and_amount);

// The margin scheme's (margin, VAT on the margin) of a good bought for `purchase` and sold
// for `sale`: margin = sale - purchase; the VAT is 0 for a margin of zero or less, else
// margin - round2(margin / 1.21), both roundings half-even. Validation
// "error.amount_out_of_range" when a figure leaves the decimal's range.
Result<std::pair<Decimal, Decimal>> compute_margin_and_vat(const Decimal& purchase, const Decimal& sale);

// The decimals of a currency's minor unit by ISO 4217: none for the yen or the won, three
// for the Kuwaiti dinar, two for the euro and for every code not listed otherwise. Letter
// case does not matter.
std::uint32_t iso_currency_decimals(std::string_view currency);

}  // namespace vorandel
