#pragma once
// Removing one company's administration from the database.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// A file that a company's document row named, read before the row went.
struct CompanyDocumentFile {
    std::string document_id;
    std::string storage_path;
};

// What a deletion of a company's documents leaves on disk, to be removed once the
// deleting write has committed: the files the deleted rows named, and the document folders
// they may lie in (the company's own document_storage_path, and that of company "default"
// or the built-in "./data/documents/" when "default" names none).
struct CompanyFiles {
    std::string company_id;
    std::vector<std::string> base_folders;
    std::vector<CompanyDocumentFile> files;
};

// Reads on `db` the files named by the company's document rows (with `booked_only`
// only the rows tied to a booking) and the folders they may lie in. Throws like the driver.
CompanyFiles company_document_files_on(SQLite::Database& db, std::string_view company_id, bool booked_only);

// Deletes, in one transaction, every row carrying `company_id` in every table that has a
// company_id column (found in the catalogue at each call), the attachments of its mailbox
// messages, and finally its companies row. The append-only audit_log keeps its entries.
// The built-in companies "default" and "system" are refused with
// Validation("error.company.purge_protected"). Any database failure undoes the whole purge
// and is returned as Storage with the driver's message. Answers the files of the company's
// documents, for the caller to remove once this has committed.
Result<CompanyFiles> delete_company_data(Pool& pool, std::string_view company_id);

// The same deletion on `db`, inside a write transaction the caller holds (a
// with_transaction body), without the refusal of the built-in companies: the caller
// decides which company may go. Foreign keys are deferred to the caller's commit. Throws
// like the driver on a database failure. Answers the files of the company's documents,
// read before their rows went, for the caller to remove after its commit.
CompanyFiles delete_company_rows_on(SQLite::Database& db, std::string_view company_id);

// Whether `company_id` has a companies row. Throws like the driver.
bool company_exists_on(SQLite::Database& db, std::string_view company_id);

// A company id is one administration's for good: the audit log keeps the entries of a
// company that was purged (or of a scenario that was deleted), and a new company under
// that id would show them as its own. Refuses, with Validation
// "error.company.exists|id=<id>", an id that has no companies row but entries in the audit
// log; passes any other id (an existing company is the caller's to judge). Throws like the
// driver.
Result<void> refuse_id_of_ended_company(SQLite::Database& db, std::string_view company_id);

// Rows of `company_id` in each of `tables` (names from the caller's fixed list, never
// from a request), in the order given, read on `db`. Throws like the driver.
std::vector<std::pair<std::string, std::int64_t>> count_company_rows_on(SQLite::Database& db,
                                                                         std::string_view company_id,
                                                                         const std::vector<std::string>& tables);

}  // namespace vorandel::storage
