#pragma once
// Removing one company's administration from the database.

#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// Deletes, in one transaction, every row carrying `company_id` in every table that has a
// company_id column (found in the catalogue at each call), the attachments of its mailbox
// messages, and finally its companies row. The append-only audit_log keeps its entries.
// The built-in companies "default" and "system" are refused with
// Validation("error.company.purge_protected"). Any database failure undoes the whole purge
// and is returned as Storage with the driver's message.
Result<void> delete_company_data(Pool& pool, std::string_view company_id);

}  // namespace vorandel::storage
