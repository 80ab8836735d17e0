#pragma once
// SQLite implementations of the ledger account, fiscal period, relation and VAT code
// stores. Each holds only a handle on the shared connection pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/store/fiscal_period_store.hpp"
#include "vorandel/ledger/store/ledger_account_store.hpp"
#include "vorandel/ledger/store/relation_store.hpp"
#include "vorandel/ledger/store/vat_code_store.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// A ledger account row as written. The type is text: the table refuses any but
// "Balance" and "ProfitLoss" (a chart template's type arrives unchecked).
struct LedgerAccountRow {
    std::string_view company_id;
    std::string_view id;
    std::string_view description;
    std::string_view account_type;
    std::optional<std::string_view> category;
    std::optional<std::string_view> rgs_code;
};
LedgerAccountRow row_of(const LedgerAccount& account);

// Writes one ledger account row on `db` (inside the caller's write). Throws what the
// driver throws: a duplicate id, an unknown type or a missing company fails.
void insert_ledger_account_row(SQLite::Database& db, const LedgerAccountRow& row);

// Writes the row unless the company already has an account with its id; true when it
// was written. Throws like insert_ledger_account_row.
bool insert_ledger_account_if_absent(SQLite::Database& db, const LedgerAccountRow& row);

// One posted line of an account with its transaction's journal, date, description and
// currency, the texts as stored. `amount` is in the transaction's currency; `base_amount`
// is the line's amount in the base currency (its base amount, else its amount), the one
// the account's balance counts.
struct AccountEntry {
    std::int64_t transaction_id = 0;
    std::int64_t line_nr = 0;
    std::string journal_id;
    std::string date;
    std::string tx_description;
    std::string description;
    std::string amount;
    std::string currency;
    std::string base_amount;
    std::string debit_credit;
    std::optional<std::string> relation_id;
    std::optional<std::string> doc_ref;
};

// A page of an account's entries and the number of entries over all pages.
struct AccountEntriesPage {
    std::vector<AccountEntry> items;
    std::int64_t total = 0;
};

class SqliteLedgerAccountStore final : public LedgerAccountStore {
public:
    explicit SqliteLedgerAccountStore(PoolHandle pool) : pool_(std::move(pool)) {}

    Result<std::optional<LedgerAccount>> fetch_ledger_account(const std::string& company_id,
                                                              const std::string& account_id) const override;
    Result<PaginatedResult<LedgerAccount>> list_ledger_accounts_page(const std::string& company_id,
                                                                     const LedgerAccountFilter& filter,
                                                                     const ListParams& params) const override;
    Result<void> insert_ledger_account(const LedgerAccount& account) const override;
    // Refuses (Validation, nothing written) a type change while a closed fiscal year has
    // posted lines on the account; see check_account_change.
    Result<bool> update_ledger_account(const LedgerAccount& account) const override;
    // The refusal update_ledger_account would give the account as changed, without
    // writing: a Validation naming the account and the closed years that hold its type.
    Result<void> check_account_change(const LedgerAccount& account) const;
    Result<void> delete_ledger_account_if_unused(const std::string& company_id,
                                                 const std::string& account_id) const override;
    Result<bool> ledger_account_exists(const std::string& company_id, const std::string& account_id) const override;
    Result<AccountBalance> compute_account_balance(const std::string& company_id, const std::string& account_id,
                                                   std::int32_t fiscal_year,
                                                   std::optional<std::uint8_t> up_to_period) const override;
    // The posted lines of the account in the fiscal year, oldest transaction date first
    // (then by number and line), `per_page` from row (page - 1) * per_page; page 0 has no
    // rows. `total` counts them all.
    Result<AccountEntriesPage> list_account_entries_page(const std::string& company_id, const std::string& account_id,
                                                         std::int32_t fiscal_year, std::uint32_t page,
                                                         std::uint32_t per_page) const;

private:
    PoolHandle pool_;
};

class SqliteFiscalPeriodStore final : public FiscalPeriodStore {
public:
    explicit SqliteFiscalPeriodStore(PoolHandle pool) : pool_(std::move(pool)) {}

    Result<std::optional<FiscalPeriod>> fetch_fiscal_period(const std::string& company_id, std::int32_t fiscal_year,
                                                            std::uint8_t period_number) const override;
    Result<std::vector<FiscalPeriod>> list_fiscal_periods(const std::string& company_id,
                                                          std::int32_t fiscal_year) const override;
    Result<void> close_fiscal_period(const std::string& company_id, std::int32_t fiscal_year,
                                     std::uint8_t period_number) const override;
    Result<std::int64_t> count_closed_periods(const std::string& company_id) const override;
    Result<std::pair<std::int64_t, std::int64_t>> count_open_and_closed_periods(
        const std::string& company_id, std::int32_t fiscal_year) const override;
    Result<void> close_fiscal_year_periods(const std::string& company_id, std::int32_t fiscal_year) const override;
    Result<void> ensure_fiscal_periods_for_year(const std::string& company_id, std::int32_t fiscal_year) const override;

private:
    PoolHandle pool_;
};

class SqliteRelationStore final : public RelationStore {
public:
    explicit SqliteRelationStore(PoolHandle pool) : pool_(std::move(pool)) {}

    Result<std::optional<Relation>> fetch_relation(const std::string& company_id,
                                                   const std::string& relation_id) const override;
    Result<PaginatedResult<Relation>> list_relations_page(const std::string& company_id, const ListParams& params,
                                                          const std::optional<std::string>& search) const override;
    Result<void> insert_relation_with_bank_accounts(const Relation& relation) const override;
    Result<void> replace_relation_with_bank_accounts(const Relation& relation) const override;
    // The same replace, refused with NotFound("Relation", id) when the relation does not
    // exist; the check and the write are one transaction.
    Result<void> replace_existing_relation_with_bank_accounts(const Relation& relation) const;
    Result<void> delete_relation_if_unused(const std::string& company_id,
                                           const std::string& relation_id) const override;
    Result<bool> relation_exists(const std::string& company_id, const std::string& relation_id) const override;

private:
    PoolHandle pool_;
};

class SqliteVatCodeStore final : public VatCodeStore {
public:
    explicit SqliteVatCodeStore(PoolHandle pool) : pool_(std::move(pool)) {}

    Result<std::optional<VatCode>> fetch_vat_code(const std::string& company_id,
                                                  const std::string& code_id) const override;
    Result<std::vector<VatCode>> list_vat_codes(const std::string& company_id) const override;
    Result<void> insert_vat_code(const VatCode& code) const override;
    Result<void> update_vat_code(const VatCode& code) const override;
    Result<void> delete_vat_code(const std::string& company_id, const std::string& code_id) const override;
    // The same update and delete as one write each, refused with NotFound("VatCode", id)
    // when the company has no such code.
    Result<void> update_existing_vat_code(const VatCode& code) const;
    Result<void> delete_existing_vat_code(const std::string& company_id, const std::string& code_id) const;

private:
    PoolHandle pool_;
};

// The start month of a fiscal year from the text of the setting fiscal_year_start_month:
// an unsigned decimal number (optional "+", leading zeros allowed); anything else, or a
// value beyond 32 bits, gives 1; 0 gives 1 and values above 12 give 12.
unsigned fiscal_year_start_month_from(std::string_view setting);

// The company's start month (its own setting fiscal_year_start_month, else that of
// "default", else January), read on `db`.
unsigned fiscal_year_start_month_in(SQLite::Database& db, const std::string& company_id);

// The month fiscal year `fiscal_year` starts in: that of its stored period 1 (as its
// bounds are stored), else the company's start month. Read on `db`.
Result<unsigned> fiscal_year_start_month_of(SQLite::Database& db, const std::string& company_id,
                                            std::int32_t fiscal_year);

// The calendar month of period `period` (1..12) of a fiscal year that starts in
// `start_month`: period 1 is the start month of the year it is named after.
std::chrono::year_month fiscal_period_month(std::int32_t fiscal_year, unsigned period, unsigned start_month);
// The same for the company's fiscal year, whose start month fiscal_year_start_month_of
// reads on `db`.
Result<std::chrono::year_month> fiscal_period_month_in(SQLite::Database& db, const std::string& company_id,
                                                       std::int32_t fiscal_year, unsigned period);

// Where a date falls by the start month alone: the fiscal year (named after the calendar
// year it starts in) and the period (1 in the start month).
struct FiscalPlace {
    std::int32_t fiscal_year = 0;
    std::uint8_t period_number = 0;
};
FiscalPlace fiscal_place_of(const Date& date, unsigned start_month);

// The first and the last day of a fiscal year.
struct FiscalYearBounds {
    Date first_day;
    Date last_day;
};
// Those that the start month gives: the first of the start month to the last day of the
// month before it a year later (1 January to 31 December for January). None when a day
// lies outside the calendar's range.
std::optional<FiscalYearBounds> fiscal_year_bounds_for(std::int32_t fiscal_year, unsigned start_month);
// Those of the company's year as its periods hold it: the start of period 1 and the end of
// period 12 when both are stored, else those its start month gives.
Result<std::optional<FiscalYearBounds>> fiscal_year_bounds_in(SQLite::Database& db, const std::string& company_id,
                                                             std::int32_t fiscal_year);

// Whether fiscal year `fiscal_year` of a company whose year starts in `start_month` can have
// periods: stored dates carry a four-digit year, so every period must lie in the years
// 1..9999 (the last year only when it ends in December).
bool fiscal_year_can_have_periods(std::int32_t fiscal_year, unsigned start_month);

// The bookings a year-end close generated, as its marker (the company setting
// `yearend_generated_<year>` = {"closing_id":N,"opening_id":M|null}) names them.
struct YearEndMarker {
    std::int32_t year = 0;
    std::optional<std::int64_t> closing_id;
    std::optional<std::int64_t> opening_id;
};
// The setting key of a year's marker.
std::string year_end_marker_key(std::int32_t year);
// The marker of `year` (empty when none is stored), read on `db` from the company's own
// settings. Storage("Invalid year-end marker of <year>") for a value that is no JSON object.
Result<YearEndMarker> year_end_marker_in(SQLite::Database& db, const std::string& company_id, std::int32_t year);
// Every marker of the company, latest year first; the same errors.
Result<std::vector<YearEndMarker>> year_end_markers_in(SQLite::Database& db, const std::string& company_id);
// Whether the year-end close of `year` stands: the closing booking its marker names is still
// in the books, in that year.
Result<bool> year_end_close_stands_in(SQLite::Database& db, const std::string& company_id, std::int32_t year);
// The latest fiscal year whose year-end close stands, if any.
Result<std::optional<std::int32_t>> latest_standing_close_in(SQLite::Database& db, const std::string& company_id);

// Closed books, for a booking dated `date` that lies (or is to lie) in `fiscal_year` and
// `period_number`, on `db` inside the caller's write:
// - a standing year-end close carried every year before its own: a date before the first
//   day of the latest year whose close stands is refused with PeriodClosed naming that
//   year and period 0, its opening (ensure_not_before_standing_close_in alone);
// - period 0 is the year's opening, closed only by the year's own close: PeriodClosed
//   (year, 0) once that close stands, whatever the state of the period that holds the date;
// - any other period: a closed period that holds the date, or the closed period named.
Result<void> ensure_not_before_standing_close_in(SQLite::Database& db, const std::string& company_id,
                                                 const Date& date);
Result<void> ensure_booking_place_open_in(SQLite::Database& db, const std::string& company_id, const Date& date,
                                          std::int32_t fiscal_year, std::uint8_t period_number);

// A stored booking that a change of the company's start month to `start_month` would move,
// and why: it lies in a fiscal year whose periods are not laid out yet, where the new start
// month would place its date in another year or period (`relaid_year` none), or its date
// lies where fiscal year `relaid_year`, whose stored periods would give way to the new start
// month's (it holds no booking and no closed period), would be laid out. None when nothing
// moves. Read on `db`; throws like any read.
struct BookingMovedByStartMonth {
    std::int32_t fiscal_year = 0;  // the year that holds the booking
    std::int64_t transaction_id = 0;
    std::optional<std::int32_t> relaid_year;
};
std::optional<BookingMovedByStartMonth> booking_moved_by_start_month_in(SQLite::Database& db,
                                                                         const std::string& company_id,
                                                                         unsigned start_month);

// Every date lies in exactly one fiscal year: two consecutive years meet when the first day
// of the later one follows the last day of the earlier one. Where they do not, the days
// between: those neither holds (a gap) or those both hold (an overlap).
struct YearsApart {
    std::int32_t earlier_year = 0;
    std::int32_t later_year = 0;
    bool overlap = false;
    Date first_day;
    Date last_day;
};
// The days between fiscal years `earlier_year` and `earlier_year` + 1 lying as given; none
// when they meet.
std::optional<YearsApart> years_apart(std::int32_t earlier_year, const FiscalYearBounds& earlier,
                                      const FiscalYearBounds& later);
// The refusal of a year `fiscal_year` laid out (or booked into) apart from its neighbour:
// Validation "error.period.gap_between_years|fiscal_year=..&other_fiscal_year=..&start_date=..
// &end_date=.." naming the days no year holds, or "error.period.years_overlap|..." with the
// same parameters naming the days both hold.
CoreError years_apart_error(std::int32_t fiscal_year, const YearsApart& apart);

// A fiscal year whose periods are laid out and stay (it holds bookings or a closed period),
// which the years a start month gives around it would not meet: its days (those of its
// periods, and of the start month's periods of the numbers it lacks) and where it and its
// neighbours of that start month lie apart (the year before, then the year after). Years laid out otherwise that hold nothing are not asked: a change of the
// start month lays them out anew. Read on `db`.
struct YearApartFromStartMonth {
    std::int32_t fiscal_year = 0;
    bool booked = false;  // it holds bookings (else only closed periods)
    FiscalYearBounds bounds;
    std::vector<YearsApart> apart;
};
Result<std::optional<YearApartFromStartMonth>> year_apart_from_start_month_in(SQLite::Database& db,
                                                                              const std::string& company_id,
                                                                              unsigned start_month);

// Lays out anew, by the company's start month as `db` reads it now, every fiscal year whose
// stored periods lie elsewhere than that month puts them and that holds nothing (no booking,
// no closed period): all their periods go first, then each year is laid out as
// ensure_fiscal_periods_in lays out a year, with its refusals. On the connection of a write
// under way.
Result<void> relay_fiscal_years_in(SQLite::Database& db, const std::string& company_id);

// Whether fiscal year `fiscal_year`, placed by the company's start month where no period of
// it is laid out yet, meets the laid-out years before and after it (the booking gate asks it
// before it books a date into such a year). A year with periods of its own passes: its
// periods hold its dates. Otherwise as a year laid out: a neighbour laid out elsewhere than
// the start month puts it that holds nothing gives way (its periods go); any other that does
// not meet it refuses with years_apart_error. On the connection of a write under way.
Result<void> ensure_placed_year_meets_neighbours_in(SQLite::Database& db, const std::string& company_id,
                                                    std::int32_t fiscal_year, unsigned start_month);

// The company's closed fiscal years, oldest first: those with no period left open and at
// least one closed (the year-end close closes them all). Read on `db`; throws like any read.
std::vector<std::int32_t> closed_fiscal_years_in(SQLite::Database& db, const std::string& company_id);

// Where a balance carried from earlier years starts: the fiscal year of the company's
// latest posted opening booking (a booking in period 0, as the year-end close writes it or
// as entered by hand for a first year) of a fiscal year up to `up_to_year` and, when
// `up_to_date` ("%Y-%m-%d") is given, dated up to it; none when no such year has one. That
// booking holds everything before its year, so what was left at a later point is its lines
// and every line of its year and of the years after it: never an earlier year's lines as
// well. Throws like any read.
std::optional<std::int32_t> latest_opening_year_in(SQLite::Database& db, const std::string& company_id,
                                                   std::int32_t up_to_year,
                                                   const std::optional<std::string>& up_to_date);
// A capital correction in period 0 lies on top of its year's opening and carries no
// earlier year: its road marks it with the server's mark `capital_correction_<number>`
// (server_marks.hpp), and no year counts as opened by a correction alone. The statement
// walks the fiscal years that hold bookings down from the last year asked, one seek for
// each (the year below by the year index, the year's posted period-0 bookings by the
// period index), so it costs as many seeks as there are years, whatever the number of
// bookings. ?1 = company, ?2 = last fiscal year, ?3 = last date or NULL.
const std::string& latest_opening_year_sql();

// Creates the missing periods 1..12 of fiscal year `fiscal_year` for the company, laid out
// by its start month. A year whose periods would fall outside the years 1..9999 is refused
// with Validation("error.period.invalid_year") before anything is written. No date lies in
// two fiscal years: stored periods that lie where the start month does not put them, and
// periods of another year that a new period meets, give way (are removed) when their year
// holds no booking and no closed period; otherwise the generation is refused, changing
// nothing, with Validation("error.period.overlap|fiscal_year=..&period_number=..&start_date=..
// &end_date=..&other_fiscal_year=..&other_period_number=..&other_start_date=..&other_end_date=..").
// A year that holds bookings keeps its stored periods. A booking lies in the period whose
// dates hold its date, for good: a new period is not laid out over the date of a booking
// that lies in another year or period (Validation "error.period.booked_elsewhere|fiscal_year=..
// &period_number=..&start_date=..&end_date=..&transaction_id=..&date=..&booked_fiscal_year=..
// &booked_period_number=.."), nor a year laid out anew around the dates of its own bookings
// when one of them lies outside it (Validation "error.period.booking_outside_year|fiscal_year=..
// &start_date=..&end_date=..&transaction_id=..&date=.."). One write of its own, or part of the
// caller's write when called inside one. Every date lies in exactly one fiscal year: a year
// is laid out only where it meets the laid-out years before and after it (the first day
// after the earlier year's last, the last day before the later year's first; the periods a
// year lacks counted where the start month puts them); a neighbour
// laid out elsewhere than the start month puts it that holds nothing gives way, any other
// refuses the generation with years_apart_error, changing nothing.
Result<void> ensure_fiscal_periods_for_year(Pool& pool, const std::string& company_id, std::int32_t fiscal_year);
// The same on the connection of a write already under way.
Result<void> ensure_fiscal_periods_in(SQLite::Database& db, const std::string& company_id, std::int32_t fiscal_year);

}  // namespace vorandel::storage
