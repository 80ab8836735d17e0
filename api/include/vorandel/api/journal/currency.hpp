#pragma once
// Foreign-currency bookings: the exchange rate that applies on a booking date and the
// base-currency amounts of the lines, frozen on the transaction before it is stored.

#include <optional>
#include <string>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::journal {

// The base currency of every company's bookings: the setting `base_currency` of company
// "default", else "EUR". Read afresh on each call.
std::string base_currency(storage::Pool& pool);

// The one rate lookup of the system, for one pair: the stored rate text of the newest
// row of (from, to) dated on or before `date` (dates compared as text, codes exactly);
// none without such a row. A NULL rate reads as an empty text. The `_on` form runs on a
// connection the caller holds (a driver exception escapes to the caller's
// with_connection/with_transaction); the pool form borrows one and turns a driver
// failure into a Storage error.
std::optional<std::string> lookup_exchange_rate_on(SQLite::Database& db, const std::string& from,
                                                    const std::string& to, const std::string& date);
Result<std::optional<std::string>> lookup_exchange_rate(storage::Pool& pool, const std::string& from,
                                                        const std::string& to, const std::string& date);

// A rate that converts: the direct rate of (from, to) when its row holds a decimal above
// zero; otherwise (no row, or a zero, negative or unreadable rate) the opposite pair's
// rate r, when it is a decimal above zero, as 1 / r at the full precision of the decimal
// (`inverse` set; callers round it as their purpose asks). None when neither is usable:
// a rate that is no number is never read as 0 or 1.
struct ConversionRate {
    Decimal rate;
    bool inverse = false;
};
std::optional<ConversionRate> conversion_rate_on(SQLite::Database& db, const std::string& from, const std::string& to,
                                                 const std::string& date);
Result<std::optional<ConversionRate>> conversion_rate(storage::Pool& pool, const std::string& from,
                                                      const std::string& to, const std::string& date);

// The rate a booking converts with: conversion_rate on the date, an inverse rate rounded
// half-even to 8 decimals.
//
// Failures: Validation "error.currency.rate_not_found|currency=<from>&date=<date>" when
// no usable rate exists on or before the date (also when the inverse rounds to 0);
// Storage when a query fails.
Result<Decimal> find_exchange_rate(storage::Pool& pool, const std::string& from, const std::string& to,
                                   const Date& date);

// Fixes the transaction's currency, rate and line base amounts in place, before it is
// stored (booking and update):
// - no currency, an empty one or the base currency (exact text): currency, rate and every
//   base amount are cleared;
// - otherwise the rate is the transaction's own `exchange_rate` when sent (it must be
//   above zero: Validation "error.currency.invalid_rate|currency=<c>&rate=<r>"), else
//   find_exchange_rate on the transaction's date; every line without a base amount gets
//   amount x rate rounded half-even to 2 decimals; lines that carry one keep it;
// - when the amounts balance, the base amounts are made to balance too: the rounding
//   difference goes on the largest converted line. A difference larger than the rounding
//   of the converted lines can explain (base amounts sent by the client that do not
//   agree) is refused with NotBalanced carrying the base-currency totals.
// On failure the transaction is left as it was sent.
Result<void> convert_to_base_currency(const AppState& state, Transaction& transaction);

}  // namespace vorandel::api::journal
