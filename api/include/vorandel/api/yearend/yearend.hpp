#pragma once
// The fiscal year's end: closing a year (its result to equity, its periods closed, the
// next year's periods and opening balances), reopening it, the overview of every year,
// and the follow-ups of closing one period.
//
// The bookings a close generates are found again by a marker, the company setting
// `yearend_generated_<year>` = {"closing_id":N,"opening_id":M|null} (read by the store,
// storage::year_end_marker_in), never by their description: a rerun reuses them and a
// reopen deletes exactly them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::yearend {

// The key of a year's marker among the server's marks.
std::string generated_marker_key(std::int32_t year);

// A capital correction (the accountant's correction of a partner's opening capital) is a
// correction on top of its year's opening, never the opening itself: the correction's road
// marks its booking, in the booking's own write, with the server's mark
// `capital_correction_<booking number>` (storage::kCapitalCorrectionMark). The year-end
// close reads the mark to tell the bookings of period 0 that carry the earlier year's
// balances from the corrections beside them. The mark goes with its booking.

// The first posted opening of `year`, if it holds one: a booking in period 0 that carries
// the earlier year's balances (the one an earlier close stored, or one an audit file or a
// bookkeeper brought), not a capital correction, which its road marks as such. On `db`,
// inside the caller's read or write; throws like any read.
std::optional<std::int64_t> posted_opening(SQLite::Database& db, const std::string& company_id, std::int32_t year);

// Whether the year-end close of `year` stands: its closing booking, as its marker names it,
// is still in the books. On `db`, inside the caller's read or write. Storage errors of the
// marker.
Result<bool> close_stands_in(SQLite::Database& db, const std::string& company_id, std::int32_t year);

// The earlier fiscal year whose balances nothing carries into `year`, if any: the latest
// year before it that holds posted bookings, while no year-end close of that year stands
// and `year` holds no posted opening (a booking of period 0 that carries the earlier
// year's balances: the close's own, an audit file's or one entered by hand; a capital
// correction is none). On `db`, inside the caller's write. Storage errors of the marker.
Result<std::optional<std::int32_t>> earlier_year_left_out(SQLite::Database& db, const std::string& company_id,
                                                          std::int32_t year);

struct CloseOptions {
    std::optional<std::string> result_account_id;
    std::optional<std::string> capital_account_id;
    bool skip_opening_balance = false;
};

struct CloseOutcome {
    bool already_closed = false;
    std::int32_t year = 0;
    bool reused_memo = false;
    bool reused_opening = false;
    Decimal net_result;
    std::int64_t result_booking_id = 0;
    bool opening_balance_generated = false;
};

// Closes fiscal year `year` of the company in one write transaction: all of it lands or
// none. The closing and opening bookings pass the booking gate (balanced, known accounts
// and journal, the period their date lies in); the closing booking lands in the year's
// periods whether or not they were closed before, and the close then closes them all. The
// opening booking lies in period 0 of the next year, which no VAT return covers and no
// period close closes: the next year's periods closed one by one do not refuse it, a
// standing year-end close of the next year does (PeriodClosed, period 0). Years close in
// order: while an earlier year holds posted bookings that nothing carries into `year`
// (earlier_year_left_out), the close is refused with Validation
// "error.yearend.earlier_year_open|fiscal_year=<y>" naming that year. An opening booking
// is not added beside one the next year already holds (an audit file's, or one entered by
// hand): Validation "error.yearend.next_year_has_opening|fiscal_year=<y+1>&transaction_id=<n>",
// whose way out is `skip_opening_balance`. A later year whose close stands carried this one:
// the closing booking is refused, PeriodClosed naming that year and period 0, until that
// close is reopened. The close's own bookings then change only through the reopen (what
// rests on a booking refuses any other change of them). A capital correction of the next year is no
// opening: the opening booking is added beside it. Errors: Validation
// "error.invalid_date|..." for a year whose closing or opening date cannot be written, Validation
// "error.yearend.result_changed|stored=<a>&computed=<b>" when the stored closing booking no
// longer matches the year's result (reopen first), NotBalanced, the booking store's
// Validation errors, Storage.
Result<CloseOutcome> close_year(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                const CloseOptions& options);

struct ReopenOutcome {
    enum class Kind : std::uint8_t { AlreadyOpen, ConfirmRequired, Reopened };
    Kind kind = Kind::AlreadyOpen;
    std::int64_t filed_periods = 0;
    std::int64_t periods_reopened = 0;
    std::int64_t bookings_removed = 0;
};

// Reopens a closed year in one write transaction: refuses while a period of the next
// year is closed (Validation "error.yearend.reopen_next_closed"), asks for confirmation
// when VAT returns of the year are filed, deletes the marked generated bookings and the
// marker, and opens the year's closed periods.
Result<ReopenOutcome> reopen_year(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                  bool confirm_filed);

struct YearStatus {
    std::int32_t year = 0;
    std::int64_t open_periods = 0;
    std::int64_t closed_periods = 0;
    bool is_closed = false;
    Decimal net_result;
};

// Every fiscal year in which the company has transactions, ascending, with its period
// counts and its result from the posted profit-and-loss lines (the year's generated
// closing booking left out).
Result<std::vector<YearStatus>> year_end_status(storage::Pool& pool, const std::string& company_id);

// --- Period close ---

struct PeriodCloseOutcome {
    std::optional<std::string> email_status;
    std::optional<std::string> budget_alert_status;
};

// Closes one stored period (NotFound "FiscalPeriod" when it is not stored), then runs
// the follow-ups switched on by `email_on_period_close` and `budget_alert_enabled`
// (exactly "true", periods 1 to 12 only); their failures are reported as texts.
Result<PeriodCloseOutcome> close_period(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                        std::uint8_t period);

}  // namespace vorandel::api::yearend
