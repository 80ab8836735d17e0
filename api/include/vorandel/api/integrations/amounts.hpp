#pragma once
// Amounts as the providers read them from outside services and write them into queries
// and staged bank lines: exact decimals, never floating point in the books.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::integrations {

// The plain form: trailing zeros of the fraction dropped, zero without a sign, never an
// exponent (12.50 -> "12.5", 100.00 -> "100", -0.00 -> "0").
std::string decimal_plain_text(const Decimal& value);

// A JSON number as an exact decimal: integers as they are, a floating-point number as the
// shortest decimal that reads back as the same double (12.5, never 12.4999...). None for
// anything that is not a number or does not fit a Decimal.
std::optional<Decimal> decimal_from_json_number(const nlohmann::ordered_json& value);

// A decimal given as JSON text ("97.71") or, failing that, as a JSON number; none when
// neither reads.
std::optional<Decimal> decimal_from_json_text_or_number(const nlohmann::ordered_json& value);

// The books keep their amounts in cents.
inline constexpr std::uint32_t kBookDecimals = 2;
// Whether the amount has more decimals than the books keep (12.5000 has not).
bool finer_than_cents(const Decimal& amount);

// An amount reported to more decimals than cents (2.1000) written in cents (2.10) when
// that loses nothing; anything else as it is.
Decimal cents_when_exact(const Decimal& value);

}  // namespace vorandel::api::integrations
