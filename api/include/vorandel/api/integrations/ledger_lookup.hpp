#pragma once
// What the payment and webshop syncs ask of the company's books while they build their
// drafts: whether an account exists, the base currency, and a foreign amount at the rate
// of its day.

#include <optional>
#include <string>

#include "vorandel/api/currency/conversion.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

// True when the company's chart holds the account; false also when the lookup fails.
bool company_has_account(storage::Pool& pool, const std::string& company_id, const std::string& account_id);

// The base currency the bookings are kept in (upper case).
std::string booking_base_currency(storage::Pool& pool);

// Upper case ASCII.
std::string currency_code(std::string_view text);

// The rate that converts `currency` into the base currency on `date`: 1 for the base
// currency itself; none when no usable rate is stored.
std::optional<currency::ConversionRate> rate_to_base_currency(storage::Pool& pool, const std::string& currency,
                                                              const std::string& date);

// `amount` of `currency` in the base currency on `date` (YYYY-MM-DD), at the stored rate
// of that day or the newest before it, converted by currency::convert_at_rate into the base
// currency's decimals. The amount itself when
// the currency is the base currency; none when no usable rate is stored.
std::optional<Decimal> amount_in_base_currency(storage::Pool& pool, const Decimal& amount, const std::string& currency,
                                               const std::string& date);

}  // namespace vorandel::api::integrations
