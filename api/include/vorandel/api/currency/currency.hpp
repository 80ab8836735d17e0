#pragma once
// The installation-wide exchange-rate table and currency list: listing and saving rates,
// converting an amount with the rate valid on a day, and keeping the managed currencies.
// Neither table belongs to a company; every company sees the same rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::currency {

struct ExchangeRateRow {
    std::int64_t id = 0;
    std::string from_currency;
    std::string to_currency;
    std::string rate;  // the stored text, unchanged
    std::string date;
};

// The newest 100 rows by date (then from_currency), of one exact from_currency when given.
Result<std::vector<ExchangeRateRow>> list_exchange_rates(storage::Pool& pool, const std::optional<std::string>& from);

struct NewRate {
    std::string from_currency;
    std::optional<std::string> to_currency;  // "EUR" when absent
    std::string rate;
    std::string date;
};

// Saves one rate, replacing the row of the same pair and day. Refused with a Validation
// error (plain text, answered as error.validation) unless both codes are 3 bytes, the rate
// is a plain decimal above zero and the date is "%Y-%m-%d"; nothing is stored then.
Result<void> save_exchange_rate(storage::Pool& pool, const NewRate& rate);

struct Conversion {
    Decimal amount;
    Decimal rate;
    Decimal converted;
};

// Converts `amount_text` from one currency into another with the rate valid on `date`
// (codes and date used as sent). Same codes: rate 1, no lookup, the amount unchanged.
// Otherwise the rate of conversion_rate converts through convert_at_rate
// into the decimals of `to` (7509.76 EUR, 7510 JPY). `rate` is the stored figure for a
// direct rate, and for a quoted one (divided by) what one unit of `from` is worth, to
// ten significant digits.
// Failures: Validation "Invalid amount: <reason>"; NotFound("Exchange rate", "<from> -> <to>")
// when no usable rate exists; Validation "Amount out of range" when the product does not
// fit the decimal; Storage.
Result<Conversion> convert_amount(storage::Pool& pool, const std::string& amount_text, const std::string& from,
                                  const std::string& to, const std::string& date);

struct CurrencyRow {
    std::string code;
    std::string name;
    std::string symbol;
    std::int64_t decimals = 2;
    bool active = true;
};

Result<std::vector<CurrencyRow>> list_currencies(storage::Pool& pool);

// Trims Unicode white space and upper-cases the code; refused with Validation
// "error.currency.invalid_code" unless the result is 3 bytes. Replaces a row of the same
// code whole. Answers the stored code.
Result<std::string> save_currency(storage::Pool& pool, const CurrencyRow& currency);

// Deletes a currency by its exact code. "EUR" is refused ("error.currency.cannot_delete_base");
// a code without a row is NotFound("Currency", code).
Result<void> delete_currency(storage::Pool& pool, const std::string& code);

// Switches a currency on or off by its exact code; NotFound("Currency", code) without a row.
Result<void> toggle_currency(storage::Pool& pool, const std::string& code, bool active);

// The code normalised as the save stores it: Unicode white space trimmed, upper case.
std::string normalise_currency_code(std::string_view code);

}  // namespace vorandel::api::currency
