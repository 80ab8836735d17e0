#pragma once
// The counter-booking (storno) that reverses a booked transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/records.hpp"

namespace vorandel::api::journal_maintenance {

// "Storno — " (U+2014 between two blanks) put before each reversed line's description.
inline constexpr const char* kStornoPrefix = "Storno \u2014 ";

// Appends one reversal line per line, in the same order: the same number, account,
// references, relation, amount and base amount, the side exchanged, the effective date
// set to `reversal_date` and the description prefixed with kStornoPrefix.
void build_storno_lines(const std::vector<TransactionLine>& lines, const Date& reversal_date,
                        std::vector<TransactionLine>& out);

// The reason exactly as sent when it holds a non-blank character (Unicode white space),
// else "Storno van boeking #<number>".
std::string reversal_description(const std::optional<std::string>& reason, std::int64_t source_id);

// The counter-booking of `source`, dated `date` (calendar year and month as fiscal year
// and period), in the source's journal, currency and rate, with reverses_id set.
Transaction build_reversal(const Transaction& source, const Date& date, const std::optional<std::string>& reason);

}  // namespace vorandel::api::journal_maintenance
