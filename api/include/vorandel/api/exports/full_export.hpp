#pragma once
// The full export of a company: one ZIP of JSON files (the company, one file per business
// table, a manifest and a README) with the stored documents. Secret settings are listed
// with an empty value.

#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::exports {

struct ZipFile {
    std::string filename;
    std::string bytes;
};

// Reads everything in one read transaction, so the files agree with each other.
Result<ZipFile> build_full_export(const storage::PoolHandle& pool, const std::string& company_id);

// The bytes of a document row: the file at `storage_path` when it lies inside the
// document folder (else none), the stored blob otherwise.
std::optional<std::string> read_document_file(const std::string& storage_path, const std::string& document_folder);

// A name part for Content-Disposition: outside A-Z a-z 0-9 . _ - becomes "_".
std::string safe_file_name(std::string_view name);

}  // namespace vorandel::api::exports
