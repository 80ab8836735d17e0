#pragma once
// Importing journal entries: a list of entries of simple debit/credit lines, checked as a
// whole (every problem reported, nothing stored) before any of them is booked. An entry
// that repeats what the company has booked (its relation's invoice, or a booking the
// manual booking's duplicate warning would name) or an earlier entry of the list makes the
// import answer "duplicate_warning" naming each such entry and what it repeats, with
// nothing stored; the query's force=true books the list as it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::api::journal {

struct ImportLine {
    std::string account_id;
    std::optional<std::string> debit;
    std::optional<std::string> credit;
    std::optional<std::string> description;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
};
json::Status decode_record(json::Reader& r, ImportLine& out);

struct ImportEntry {
    std::optional<std::string> journal_id;
    std::string date;
    std::string description;
    std::vector<ImportLine> lines;
};
json::Status decode_record(json::Reader& r, ImportEntry& out);

struct ImportEntriesBody {
    std::optional<std::string> company_id;
    std::vector<ImportEntry> entries;
};
json::Status decode_record(json::Reader& r, ImportEntriesBody& out);

struct ImportError {
    std::size_t entry_index = 0;
    std::optional<std::size_t> line_index;
    std::string message;
};
nlohmann::ordered_json to_json(const ImportError& e);

// An entry that passed its own checks, with its position in the request.
struct ConvertedEntry {
    std::size_t entry_index = 0;
    Transaction transaction;
};

struct ImportConversion {
    std::vector<ConvertedEntry> converted;
    std::vector<ImportError> errors;
};

// The first, pure phase: every entry turned into a Transaction of `company_id` or into its
// problems (date, lines, amounts, balance). Account existence is not checked here.
ImportConversion convert_import_entries(const std::string& company_id, const std::vector<ImportEntry>& entries);

// POST /api/v1/journals/import-entries[?force=true].
Result<Response> import_journal_entries(AppState& state, Request& request);

}  // namespace vorandel::api::journal
