#pragma once
// Master data as semicolon-separated CSV: the six downloads (relations, VAT codes,
// booking templates, exchange rates, currencies, fiscal periods) and the four uploads
// (relations, VAT codes, exchange rates, currencies) that read the same headers back.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::exports {

// Largest accepted CSV upload.
inline constexpr std::size_t kMaxCsvUploadBytes = 25U * 1024U * 1024U;

using CsvRows = std::vector<std::vector<std::string>>;

// A text cell's value with a leading apostrophe when it starts with = + - or @, so a
// spreadsheet never reads it as a formula; every CSV file this server writes passes its
// text cells through here.
std::string neutralise_formula(std::string_view text);

// One cell: a text cell is neutralised as above; a cell holding ";", a double quote, CR or
// LF is enclosed in double quotes with inner quotes doubled.
std::string csv_escape_field(std::string_view text, bool text_cell = true);

// Splits CSV text into rows of cells (";" separated, double-quote quoting, CR dropped
// outside quotes, a leading byte-order mark removed from the first cell). Never fails.
CsvRows parse_csv_text(std::string_view text);

// The upload bytes as rows: invalid UTF-8 replaced by U+FFFD, blank lines dropped.
CsvRows csv_rows_of_upload(std::string_view bytes);

enum class CsvExport { Relations, VatCodes, Templates, ExchangeRates, Currencies, Periods };

struct CsvFile {
    std::string filename;
    std::string text;  // without byte-order mark
};

// Reads the table and writes the file; a failing read is Storage "<table>: " + reason.
Result<CsvFile> build_csv_export(const storage::PoolHandle& pool, CsvExport which, const std::string& company_id);

enum class CsvImport { Relations, VatCodes, ExchangeRates, Currencies };

struct CsvImportRowError {
    std::size_t row = 0;  // header is row 1
    std::string message;
};

struct CsvImportResult {
    std::size_t imported = 0;
    std::size_t skipped = 0;
    std::vector<CsvImportRowError> errors;
    bool dry_run = false;
};

// Validates the rows and (unless dry_run) upserts them in one transaction. Request-level
// refusals are Validation errors ("error.csv_no_data_rows", the missing-columns message).
Result<CsvImportResult> run_csv_import(const storage::PoolHandle& pool, CsvImport which,
                                       const std::string& company_id, const CsvRows& rows, bool dry_run);

}  // namespace vorandel::api::exports
