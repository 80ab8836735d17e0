#pragma once
// The checks a record must pass before it is written to the ledger.

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

// Lines present, no negative amount, no blank account, debit total equals credit total.
Result<void> validate_transaction(const Transaction& transaction);

// A relation needs a name and an id.
Result<void> validate_relation(const Relation& relation);

}  // namespace vorandel
