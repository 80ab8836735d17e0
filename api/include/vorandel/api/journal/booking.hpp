#pragma once
// The one road by which the journal routes store a booking: the fiscal period that
// contains the booking date decides whether the books are still open, then the journal
// service validates the entry and stores it under a new number (period test and write
// in one database transaction).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::journal {

// How the year and period number of a booking were chosen.
enum class PeriodSource : std::uint8_t {
    // Sent by the client (manual entry, update): they must name the period that contains
    // the date when such a period exists.
    AsSent,
    // Derived from a bare date as calendar year and month (batch rows, imported entries,
    // quick bookings): replaced by the period that contains the date when one exists.
    FromDate,
};

struct PeriodRef {
    std::int32_t fiscal_year = 0;
    std::uint8_t period_number = 0;
    PeriodStatus status = PeriodStatus::Open;
};

// The company's fiscal periods whose start and end dates enclose `date`, ordered by year
// and period number.
Result<std::vector<PeriodRef>> periods_containing(storage::Pool& pool, const std::string& company_id,
                                                  const Date& date);

// Checks the transaction's date against the company's fiscal periods:
// - a Closed period that contains the date refuses with PeriodClosed (its year and period);
// - with an open period that contains the date, AsSent requires the transaction's
//   fiscal_year and period_number to be that period (Validation
//   "error.period_mismatch|fiscal_year=<y>&period_number=<p>" otherwise), FromDate
//   rewrites them to it;
// - without one, the transaction's own year and period stand (the booking service still
//   refuses them when that period exists and is Closed).
Result<void> align_period_with_date(storage::Pool& pool, Transaction& transaction, PeriodSource source);

// align_period_with_date, then JournalService::book_validated_transaction. Answers the new
// number; the transaction's fiscal_year and period_number are those stored.
Result<std::int64_t> book_transaction(const AppState& state, Transaction& transaction, PeriodSource source);

// A "%Y-%m-%d" booking date of a simple booking row: a four-digit year, a month and a day
// of one or two digits each, and a real calendar day; nothing before or after. The error
// is the reason that follows "invalid date '<text>': " in the row's refusal.
std::expected<Date, std::string> parse_row_date(std::string_view text);

// The calendar year and month of a date, as bookings built from a bare date carry them.
std::int32_t calendar_year(const Date& date);
std::uint8_t calendar_month(const Date& date);

}  // namespace vorandel::api::journal
