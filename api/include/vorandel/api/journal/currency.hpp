#pragma once
// Foreign-currency bookings: the exchange rate that applies on a booking date and the
// base-currency amounts of the lines, frozen on the transaction before it is stored.

#include <string>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::journal {

// The base currency of every company's bookings: the setting `base_currency` of company
// "default", else "EUR". Read afresh on each call.
std::string base_currency(storage::Pool& pool);

// The rate that turns one unit of `from` into `to` on `date`: the newest rate of that
// pair dated on or before the date, else the inverse of the newest rate of the opposite
// pair (1 / rate, rounded half-even to 8 decimals).
//
// Failures: Validation "error.currency.rate_not_found|currency=<from>&date=<date>" when
// neither pair has a rate on or before the date, and also when the rate found is zero,
// negative or not a decimal (such a rate is never taken as 1); Storage when a query fails.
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
