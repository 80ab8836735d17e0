#pragma once
// Small pieces of request handling that the booking routes lean on: the quick booking's
// date and the debit total of a stored booking's line amounts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::journal_maintenance {

// A strict "%Y-%m-%d" date; Validation "error.quickbook.invalid_date" otherwise.
Result<Date> parse_quickbook_date(std::string_view text);

// The sum of amount texts as exact decimals; a text that is not a decimal adds zero.
Decimal sum_amount_column(const std::vector<std::string>& amounts);

}  // namespace vorandel::api::journal_maintenance
