#pragma once
// Decoding of journal, transaction and line rows, shared by the journal store and
// the transaction list.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::storage::journal_rows {

// A row of journals (SELECT *).
Result<Journal> decode_journal(const SQLite::Statement& row);

// A row of transactions (SELECT * or SELECT t.*); the lines are left empty.
Result<Transaction> decode_transaction(const SQLite::Statement& row);

// A row of transaction_lines (SELECT *).
Result<TransactionLine> decode_line(const SQLite::Statement& row);

// The lines of one transaction in ascending line_nr, read on the given connection.
Result<std::vector<TransactionLine>> fetch_transaction_lines(SQLite::Database& db, const std::string& company_id,
                                                             std::int64_t transaction_id);

// Succeeds when the period has no row or is Open; PeriodClosed when it is Closed.
Result<void> ensure_period_open(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                std::uint8_t period);

// The stored year and period of a transaction; nullopt when it does not exist.
std::optional<std::pair<std::int32_t, std::uint8_t>> stored_period(SQLite::Database& db, const std::string& company_id,
                                                                   std::int64_t id);

}  // namespace vorandel::storage::journal_rows
