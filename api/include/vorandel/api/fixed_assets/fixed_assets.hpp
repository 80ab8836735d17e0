#pragma once
// The fixed-asset register of a company: its assets (list, create, change, delete), the
// depreciation schedule of a year, the yearly depreciation booking and the
// small-business investment deduction over the year's purchases.
//
// Every function holds its own SQL; the route module only decodes, guards and encodes.
// The company passed in is the one the company guard settled.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorandel/api/fixed_assets/depreciation.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::fixed_assets {

// One row of `fixed_assets` as stored (texts unchanged, no `created_at`).
struct FixedAsset {
    std::string id;
    std::string company_id;
    std::string description;
    std::optional<std::string> category;
    std::string purchase_date;
    std::string purchase_price;
    std::string depreciation_method;
    std::int64_t depreciation_years = 5;
    std::optional<std::string> asset_account_id;
    std::optional<std::string> accumulated_depreciation_account_id;
    std::optional<std::string> expense_account_id;
    std::optional<std::string> disposed_date;
    std::string residual_value;
    std::optional<std::string> notes;
};

// The fields of a new asset; absent ones take their defaults ("linear", 5 years,
// residual value "0", the rest NULL).
struct NewFixedAsset {
    std::string description;
    std::optional<std::string> category;
    std::string purchase_date;
    std::string purchase_price;
    std::optional<std::string> depreciation_method;
    std::optional<std::int64_t> depreciation_years;
    std::optional<std::string> asset_account_id;
    std::optional<std::string> accumulated_depreciation_account_id;
    std::optional<std::string> expense_account_id;
    std::optional<std::string> disposed_date;
    std::optional<std::string> residual_value;
    std::optional<std::string> notes;
};

// A change: absent fields keep the stored value; an empty `disposed_date` puts the asset
// back in use (NULL).
struct FixedAssetChange {
    std::optional<std::string> description;
    std::optional<std::string> category;
    std::optional<std::string> purchase_date;
    std::optional<std::string> purchase_price;
    std::optional<std::string> depreciation_method;
    std::optional<std::int64_t> depreciation_years;
    std::optional<std::string> asset_account_id;
    std::optional<std::string> accumulated_depreciation_account_id;
    std::optional<std::string> expense_account_id;
    std::optional<std::string> disposed_date;
    std::optional<std::string> residual_value;
    std::optional<std::string> notes;
};

// Exactly "linear" or "none"; else Validation "Invalid depreciation_method '<m>' (must be
// 'linear' or 'none')".
Result<void> validate_depreciation_method(std::string_view method);

// The checks of a new asset that need no database, in this order: a description that is
// not blank, the purchase date, the price, the method, at least one year, the residual
// value, the disposal date. The first failure is answered.
Result<void> check_new_fixed_asset(const NewFixedAsset& fields);

// Stores the asset under a new version-4 UUID (answered). Dates are stored as
// "%Y-%m-%d" (a purchase date sent as 2024-3-5 is kept as 2024-03-05); the other texts as sent.
Result<std::string> create_fixed_asset(storage::Pool& pool, const std::string& company_id,
                                       const NewFixedAsset& fields);

// Reads, checks, merges and writes in one write transaction; NotFound "FixedAsset" when
// the company has no such asset (also when it is gone by the time of the write). A change
// applies from the first open year on: one that would alter what a closed fiscal year's
// asset schedule shows for the asset (its cost, when it came and went, its depreciation)
// is refused with a Validation naming that year, and nothing changes.
Result<void> update_fixed_asset(storage::Pool& pool, const std::string& company_id, const std::string& id,
                                const FixedAssetChange& change);

// NotFound "FixedAsset" when nothing was removed. An asset that depreciation bookings
// name is not deleted (Validation naming the bookings): its disposal date is the road.
Result<void> delete_fixed_asset(storage::Pool& pool, const std::string& company_id, const std::string& id);

// The company's assets by purchase date, then description; with a year only those in use
// at some moment of it (bought on or before 31 December, not disposed before 1 January).
// A year whose dates cannot be written: Validation "Invalid year: <year>".
Result<std::vector<FixedAsset>> list_fixed_assets(storage::Pool& pool, const std::string& company_id,
                                                  const std::optional<std::string>& category,
                                                  std::optional<std::int32_t> year);

// ---- Depreciation schedule ------------------------------------------------------------------

// What the company's standing depreciation postings booked: a posting counts while it
// exists and no posted storno reverses it.
struct BookedDepreciation {
    std::set<std::int32_t> years;  // the fiscal years in which a posting stands
    std::map<std::string, std::map<std::int32_t, Decimal>> by_asset;

    // Every year in `years`, with what its postings booked for the asset (zero for none).
    [[nodiscard]] std::map<std::int32_t, Decimal> of(const std::string& asset_id) const;
};
// Read on `db`.
Result<BookedDepreciation> booked_depreciation_in(SQLite::Database& db, const std::string& company_id);

// One asset in the asset schedule of a fiscal year, as booked (depreciation_as_booked).
struct AssetYear {
    Decimal price;     // 0 when the stored text is no decimal
    Decimal residual;  // likewise
    std::int32_t bought = 0;               // fiscal year of the purchase
    std::optional<std::int32_t> disposed;  // fiscal year of the disposal
    DepreciationResult before;             // the year before
    DepreciationResult figures;            // the year itself
};
// None when the purchase date does not read; a disposal date that does not read counts as
// none. Fiscal years and their months are those of `start_month`.
std::optional<AssetYear> asset_year(const std::string& purchase_date, const std::optional<std::string>& disposed_date,
                                    const std::string& purchase_price, const std::string& residual_value,
                                    const std::string& method, std::int64_t years, std::int32_t fiscal_year,
                                    unsigned start_month, const std::map<std::int32_t, Decimal>& booked);

struct DepreciationLine {
    std::string asset_id;
    std::string description;
    std::optional<std::string> category;
    std::string purchase_date;
    Decimal purchase_price;  // as read (0 when the stored text is no decimal)
    Decimal residual_value;
    std::string depreciation_method;
    std::int64_t depreciation_years = 0;
    DepreciationResult result;
};

struct DepreciationSchedule {
    Decimal total_depreciation;
    Decimal total_accumulated;
    Decimal total_book_value;
    std::vector<DepreciationLine> lines;
};

// Every asset of the company, whatever its dates, depreciated for `year`. A stored date
// that does not read fails the whole schedule ("Invalid date: " + the stored text).
Result<DepreciationSchedule> depreciation_schedule(storage::Pool& pool, const std::string& company_id,
                                                   std::int32_t year);

// ---- Depreciation booking -------------------------------------------------------------------

struct DepreciationPosting {
    enum class Status : std::uint8_t { Posted, AlreadyPosted, NoDepreciation };
    Status status = Status::NoDepreciation;
    std::int64_t transaction_id = 0;  // the new booking, or the one found
    Decimal total_depreciation;
    std::int64_t asset_count = 0;
    std::string journal_id;
};

// Books the year's depreciation of all assets as one memorial entry "Afschrijving <year>
// - vaste activa" in period 12 on 31 December: per asset with depreciation a debit on its
// expense account and a credit on its accumulated-depreciation account (the settings
// `depreciation_expense_account` and `depreciation_accumulated_account` when it names
// none). The check for an earlier booking of the year and the booking itself are one
// write transaction, so a year is booked once however many requests race. The memo
// journal is created when the company lacks it; the accounts must exist.
Result<DepreciationPosting> post_depreciation(storage::Pool& pool, const std::string& company_id,
                                              std::int32_t year);

// ---- Small-business investment deduction ---------------------------------------------------

struct KiaAsset {
    std::string id;
    std::string description;
    std::string purchase_date;  // as stored
    Decimal purchase_price;     // as read (0 when no decimal)
    std::optional<Date> disposed_date;
};

struct KiaReport {
    Decimal total_investment;
    std::vector<KiaAsset> qualifying;           // bought in the year for more than 450
    std::vector<KiaAsset> disposal_candidates;  // disposed in the year within five years of purchase
    std::optional<KiaResult> kia;
};

Result<KiaReport> investment_deduction(storage::Pool& pool, const std::string& company_id, std::int32_t year);

}  // namespace vorandel::api::fixed_assets
