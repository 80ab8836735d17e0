#pragma once
// Removing one company's administration from the database.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// Deletes, in one transaction, every row carrying `company_id` in every table that has a
// company_id column (found in the catalogue at each call), the attachments of its mailbox
// messages, and finally its companies row. The append-only audit_log keeps its entries.
// The built-in companies "default" and "system" are refused with
// Validation("error.company.purge_protected"). Any database failure undoes the whole purge
// and is returned as Storage with the driver's message.
Result<void> delete_company_data(Pool& pool, std::string_view company_id);

// The same deletion on `db`, inside a write transaction the caller holds (a
// with_transaction body), without the refusal of the built-in companies: the caller
// decides which company may go. Foreign keys are deferred to the caller's commit. Throws
// like the driver on a database failure.
void delete_company_rows_on(SQLite::Database& db, std::string_view company_id);

// Rows of `company_id` in each of `tables` (names from the caller's fixed list, never
// from a request), in the order given, read on `db`. Throws like the driver.
std::vector<std::pair<std::string, std::int64_t>> count_company_rows_on(SQLite::Database& db,
                                                                         std::string_view company_id,
                                                                         const std::vector<std::string>& tables);

}  // namespace vorandel::storage
