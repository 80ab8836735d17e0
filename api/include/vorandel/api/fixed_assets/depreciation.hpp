#pragma once
// Straight-line depreciation of a fixed asset by whole months, the date reading of the
// asset register and the small-business investment deduction (KIA) table. Pure
// computations: no database, no I/O. The asset schedule of the annual report takes its
// figures from compute_linear_depreciation as well.

#include <cstdint>
#include <map>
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

// The figures of an asset some of whose years are booked. `booked` holds, for every fiscal
// year in which the company's depreciation posting stands, what the postings booked for
// this asset (zero when they booked nothing for it). A booked year shows what was booked;
// the years without a posting follow the plan above while what is booked before them is
// what the plan has by then. Otherwise (the price, residual value, life, method or dates
// changed after years were booked, or an asset entered after its year was booked) they
// spread what is left of the base (price - residual value - what is booked) over the
// months of the life that remain from the first such year on, by the same rules: monthly
// amount at 4 places, a year takes it times its months at 2 places and never more than
// what is left; when the life ends within that year or before, it takes all that is left.
// No year takes the asset past its residual value. Without booked years up to the target
// year the result is that of compute_linear_depreciation.
DepreciationResult depreciation_as_booked(const Decimal& purchase_price, const Decimal& residual_value,
                                          const Date& purchase_date, const std::optional<Date>& disposal_date,
                                          std::string_view depreciation_method, std::int64_t depreciation_years,
                                          std::int32_t target_year, unsigned fiscal_year_start_month,
                                          const std::map<std::int32_t, Decimal>& booked);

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
