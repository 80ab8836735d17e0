#pragma once
// The checks a record must pass before it is written to the ledger.

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

// Whether an amount may be booked: its absolute value is below 10^15.
bool is_amount_in_range(const Decimal& amount);

// Lines present, no negative amount, every amount (and base amount) in range
// (error.amount_out_of_range naming the line's field), no blank account, debit total
// equals credit total.
Result<void> validate_transaction(const Transaction& transaction);

// A relation needs a name and an id.
Result<void> validate_relation(const Relation& relation);

}  // namespace vorandel
