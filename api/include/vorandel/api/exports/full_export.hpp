#pragma once
// The full export of a company: one ZIP of JSON files (the company, one file per table
// that holds its rows, a manifest and a README) with the stored documents. Secret settings
// are listed with an empty value; the README names the tables left out and why.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vorandel/api/temp_file.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::exports {

// An archive made for a download or a mail: written document by document into an
// unnamed temporary file, so memory holds about one document whatever the company stores.
struct ZipFile {
    std::string filename;
    std::shared_ptr<TempFile> file;
};

// A table of the company's that the archive leaves out, with the reason its README gives.
struct LeftOutTable {
    std::string_view table;
    std::string_view reason;
};
// Every such table; every other table that holds rows of the company is exported.
std::span<const LeftOutTable> full_export_left_out();

// Reads everything in one read transaction, so the files agree with each other.
Result<ZipFile> build_full_export(const storage::PoolHandle& pool, const std::string& company_id);

// A name part for Content-Disposition: outside A-Z a-z 0-9 . _ - becomes "_".
std::string safe_file_name(std::string_view name);

}  // namespace vorandel::api::exports
