#pragma once
// The checks a record must pass before it is written to the ledger.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

// Whether an amount may be booked: its absolute value is below 10^15.
bool is_amount_in_range(const Decimal& amount);

// Lines present, no negative amount, every amount (and base amount) in range
// (error.amount_out_of_range naming the line's field), no blank account, debit total
// equals credit total.
Result<void> validate_transaction(const Transaction& transaction);

// A currency and the number of decimals its amounts are kept in (EUR 2, JPY 0, KWD 3).
struct CurrencyPlaces {
    std::string code;
    std::uint32_t decimals = 2;
};

// The currencies of a transaction's values: each line's `amount` is in the transaction's
// currency (the base currency when it has none), each `base_amount` in the base currency.
struct LinePlaces {
    CurrencyPlaces amount;
    CurrencyPlaces base;
};

// Whether the value needs no more than `decimals` decimals; trailing zeros do not count
// (10.00 fits 0 decimals, 10.005 does not fit 2).
bool fits_currency_decimals(const Decimal& value, std::uint32_t decimals);

// The refusal of a value finer than its currency: Validation
// "error.amount_too_many_decimals|line=<line_nr>&field=<field>&amount=<value>&currency=<code>&decimals=<n>",
// `line` only when a line number is given.
CoreError too_many_decimals(std::optional<std::int64_t> line_nr, std::string_view field, const Decimal& value,
                            const CurrencyPlaces& currency);
// Its message alone, for callers that report a text.
std::string too_many_decimals_message(std::optional<std::int64_t> line_nr, std::string_view field,
                                      const Decimal& value, const CurrencyPlaces& currency);

// The first line whose amount, or base amount, needs more decimals than its currency has
// (field lines[<index>].amount or lines[<index>].base_amount), else nothing.
Result<void> validate_line_decimals(const Transaction& transaction, const LinePlaces& places);

// validate_transaction that also holds every line to its currency's decimals: per line
// after the sign and range tests, before the balance is compared, so a line too fine is
// named as such rather than as an imbalance.
Result<void> validate_transaction(const Transaction& transaction, const LinePlaces& places);

// A relation needs a name and an id.
Result<void> validate_relation(const Relation& relation);

}  // namespace vorandel
