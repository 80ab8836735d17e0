#pragma once
// What a rate is, for every reader of the exchange rates: the base currency, the decimals
// of a currency, the rate that applies on a date, and the base-currency amounts of a
// foreign-currency booking's lines, frozen on the transaction before it is stored. The
// booking road calls here; nothing here calls the booking road.

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/currency/conversion.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::currency {

// The base currency of every company's bookings: the setting `base_currency` of company
// "default", else "EUR". Read afresh on each call.
std::string base_currency(storage::Pool& pool);

// The rate of (from, to) on `date`: the newest row of either pair dated on or before it
// (dates compared as text, codes exactly) whose rate is a decimal above zero; of two rows
// of one day the one written last. Rows that hold no usable rate (zero, negative, no
// number) are passed over. None when no row serves. The `_on` form runs on a connection
// the caller holds (a driver exception escapes to the caller's connection helper); the
// pool form borrows one and turns a driver failure into a Storage error.
std::optional<ConversionRate> conversion_rate_on(SQLite::Database& db, const std::string& from, const std::string& to,
                                                 const std::string& date);
Result<std::optional<ConversionRate>> conversion_rate(storage::Pool& pool, const std::string& from,
                                                      const std::string& to, const std::string& date);

// The number of decimals amounts of `code` are kept in: the managed currency's own
// (`currencies.decimals`, 0 to kMostCurrencyDecimals), else its ISO 4217 decimals.
std::uint32_t currency_decimals_on(SQLite::Database& db, const std::string& code);
std::uint32_t currency_decimals(storage::Pool& pool, const std::string& code);

// The base currency of a company's books as the booking gate holds lines to it: the
// company's `base_currency` setting, else that of "default", else "EUR".
std::string company_base_currency(storage::Pool& pool, const std::string& company_id);

// A currency with the decimals of currency_decimals.
CurrencyPlaces currency_places(storage::Pool& pool, const std::string& code);

// The currencies a transaction's values are held to: the amounts in its own currency
// (the company's base currency when it has none or an empty one), base amounts in the
// company's base currency. Read on the caller's connection.
LinePlaces line_places_on(SQLite::Database& db, const Transaction& transaction);

// The rate a booking converts with: conversion_rate on the date.
//
// Failures: Validation "error.currency.rate_not_found|currency=<from>&date=<date>" when
// no usable rate exists on or before the date; Storage when a query fails.
Result<ConversionRate> find_exchange_rate(storage::Pool& pool, const std::string& from, const std::string& to,
                                          const Date& date);

// Fixes the transaction's currency, rate and line base amounts in place, before it is
// stored (booking and update):
// - no currency, an empty one or the base currency (exact text): currency, rate and every
//   base amount are cleared;
// - otherwise every line's amount must fit the decimals of the transaction's currency, and
//   a base amount sent those of the base (Validation "error.amount_too_many_decimals|line=..."
//   naming the first that does not);
// - the rate is the transaction's own `exchange_rate` when sent (it must be
//   above zero: Validation "error.currency.invalid_rate|currency=<c>&rate=<r>"), else
//   find_exchange_rate on the transaction's date; every line without a base amount gets
//   convert_at_rate in the base currency's decimals; lines that carry one keep it; the
//   transaction keeps the rate as the multiplier of one unit (full precision);
// - when the amounts balance, the base amounts are made to balance too: the rounding
//   difference goes on the largest converted line. A difference larger than the rounding
//   of the converted lines can explain (base amounts sent by the client that do not
//   agree) is refused with NotBalanced carrying the base-currency totals.
// On failure the transaction is left as it was sent.
Result<void> convert_to_base_currency(const AppState& state, Transaction& transaction);

}  // namespace vorandel::api::currency
