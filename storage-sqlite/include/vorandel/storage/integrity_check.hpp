#pragma once
// The debit-equals-credit check of one company's books, shared by the daily integrity
// task and the on-demand check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// A transaction line whose amount (or side) cannot be read as a number.
struct UnreadableLine {
    std::int64_t transaction_id = 0;
    std::int64_t line_nr = 0;
    std::string debit_credit;
    std::string amount;
};

// The figures of one company: totals over every transaction line, whatever the state of
// its transaction, summed exactly; the difference is debit minus credit.
struct CompanyBalance {
    std::string company_id;
    Decimal debit_total;
    Decimal credit_total;
    Decimal difference;
    std::vector<UnreadableLine> unreadable;  // not part of the totals
    std::string checked_at;                  // RFC 3339 UTC time of the check
    [[nodiscard]] bool balanced() const { return unreadable.empty() && difference.is_zero(); }
};

struct BalanceCheckError {
    std::string message;
    // The totals of the readable lines, when the lines could be read at all.
    std::optional<CompanyBalance> figures;
    // The failure as an error key with its parameters, as recorded for the status:
    // "error.integrity.unreadable_lines|count=<n>", "error.integrity.totals_out_of_range",
    // "error.integrity.read_failed" or (never recorded) "error.integrity.write_failed".
    std::string key;
};

// Reads the company's lines and sums debit and credit. On success it stores the settings
// `integrity_last_check` (the time) and `integrity_off_amount` (the difference) of the
// company, removes a recorded failure, and logs a warning when the difference is not zero.
//
// A line whose amount is not a decimal, or whose side is neither "Debit" nor "Credit",
// makes the check fail for that company: such a line is never counted as zero, and the
// error names the lines (its `figures` carry the partial totals). A check that fails
// this way, on totals out of range or on reading the lines leaves the two settings above
// as they were and records the failure instead, in `integrity_last_error` (the key) and
// `integrity_last_error_at` (the time), so that the status never shows the company as
// balanced until a later check succeeds. A read or write failure returns the database's
// error text.
std::expected<CompanyBalance, BalanceCheckError> check_company_balance(Pool& pool, std::string_view company_id,
                                                                       std::chrono::system_clock::time_point now);

// What the last checks of a company left in its own settings (no fallback to another
// company); each absent when there is no row.
struct IntegrityStatus {
    std::optional<std::string> last_check;
    std::optional<std::string> off_amount;
    std::optional<std::string> last_error;     // error key of a failed check since the last good one
    std::optional<std::string> last_error_at;  // RFC 3339 UTC time of that failed check
};
Result<IntegrityStatus> read_integrity_status(Pool& pool, std::string_view company_id);

// One pass over every company; each failure ends in a warning and the next company is
// still checked. Returns the figures of the companies checked successfully.
std::vector<CompanyBalance> run_balance_check(Pool& pool, std::chrono::system_clock::time_point now);

}  // namespace vorandel::storage
