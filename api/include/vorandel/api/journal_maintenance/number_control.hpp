#pragma once
// The number-sequence control: runs of missing transaction numbers and the check of
// invoice references per sales and purchase journal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::journal_maintenance {

inline constexpr std::int64_t kMaxGapRuns = 500;
inline constexpr std::int64_t kMaxSeriesSpan = 100'000;
inline constexpr std::size_t kMaxMissingRefs = 200;

// Appends the text's trailing ASCII digits, last digit first; raises `stopped` at the first
// character that is not an ASCII digit (the start of the text ends the walk without it).
void collect_trailing_digits(std::string_view text, std::string& out, bool& stopped);

// A reference split into the text before its trailing digit run, the run's value and its
// number of digits (leading zeros included).
struct NumberedRef {
    std::string prefix;
    std::int64_t value = 0;
    std::size_t digits = 0;
    friend bool operator==(const NumberedRef&, const NumberedRef&) = default;
};
// Nothing when the reference does not end in an ASCII digit or its run exceeds 2^63 - 1.
std::optional<NumberedRef> split_numeric_suffix(std::string_view reference);

// Appends {"from","to","count"} per (first missing, last missing) row, in row order.
void collect_gap_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows,
                        nlohmann::ordered_json& out);

// The /invoice-refs reply from the rows of one company and year.
nlohmann::ordered_json invoice_ref_report(std::int32_t fiscal_year, const std::vector<storage::InvoiceRefRow>& rows);

}  // namespace vorandel::api::journal_maintenance
