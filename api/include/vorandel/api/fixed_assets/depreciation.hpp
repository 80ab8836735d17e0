#pragma once
// Straight-line depreciation of a fixed asset by whole months, the date reading of the
// asset register and the small-business investment deduction (KIA) table. Pure
// computations: no database, no I/O. The asset schedule of the annual report takes its
// figures from compute_linear_depreciation as well.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::fixed_assets {

// A date of the register: "%Y-%m-%d" read completely, where the year has 1 to 4 digits
// and month and day 1 or 2 ("2024-3-5" reads as 5 March 2024), naming a real calendar
// day. Anything else is Validation "Invalid date: " + the text exactly as given.
Result<Date> parse_asset_date(std::string_view text);

// The depreciation of one asset in one target year.
struct DepreciationResult {
    Decimal depreciation_this_year;    // taken in the target year
    Decimal accumulated_depreciation;  // purchase year up to the target year (or the disposal year before it)
    Decimal book_value_end_of_year;    // price less accumulated
    std::int64_t months_in_year = 0;   // months of the target year in service (0 when none)
    bool fully_depreciated = false;    // accumulated has reached price less residual value
};

// Straight line by whole months: the months of purchase and of disposal count in full;
// the yearly amount (base / years, 2 places) is spread over twelve monthly amounts
// (4 places), a year takes monthly x its months (2 places) but never more than what is
// left of the base. All rounding is half to even and amounts keep the places their
// arithmetic gives. Only the method "linear" depreciates; years below 1 or a target year
// before the purchase year give nothing (not fully depreciated), a base of zero or less
// gives nothing and counts as fully depreciated.
//
// Years are fiscal years of the given start month (1 = January, the calendar year): the
// months counted in a year are those of its twelve periods, a fiscal year named after the
// calendar year it starts in.
//
// The years between the purchase and the target year are computed in closed form, so a
// far target year costs no more than a near one. Amounts are meant to lie within the
// booking range (below 10^15); should the arithmetic still overflow, the result is that
// of no depreciation (nothing taken, book value the price).
DepreciationResult compute_linear_depreciation(const Decimal& purchase_price, const Decimal& residual_value,
                                               const Date& purchase_date, const std::optional<Date>& disposal_date,
                                               std::string_view depreciation_method, std::int64_t depreciation_years,
                                               std::int32_t target_year, unsigned fiscal_year_start_month = 1);

// The outcome of the KIA table of a year.
struct KiaResult {
    std::int32_t rates_year = 0;
    Decimal total_investment;
    Decimal kia_amount;  // whole euros
    std::string rate_description;
    std::string source;
};

// The smallest price (exclusive) of an asset that counts as an investment for the KIA.
inline constexpr std::int64_t kKiaMinimumPerAsset = 450;

// The deduction for a total of qualifying investments; none for a year without a table
// (only 2026 has one).
std::optional<KiaResult> compute_small_investment_deduction(std::int32_t year, const Decimal& total);

}  // namespace vorandel::api::fixed_assets
