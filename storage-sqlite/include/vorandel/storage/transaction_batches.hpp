#pragma once
// Reading all of a journal's posted transactions of a year, however many, in batches keyed
// by transaction number, on a connection the caller holds.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

inline constexpr std::size_t kTransactionBatch = 1000;

// Hands the posted transactions of `journal_id` in `fiscal_year` to `each`, newest number
// first, each with its lines in ascending line number, at most kTransactionBatch at a time.
// Every batch starts below the last number of the one before, so a caller that holds one
// read transaction on `db` sees every transaction exactly once, and each batch costs what
// it holds, not what came before it. An error of `each` ends the reading and is returned.
Result<void> for_each_posted_transaction_batch(SQLite::Database& db, const std::string& company_id,
                                               const std::string& journal_id, std::int32_t fiscal_year,
                                               const std::function<Result<void>(std::vector<Transaction>&)>& each);

}  // namespace vorandel::storage
