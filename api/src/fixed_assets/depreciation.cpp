// Straight-line depreciation by whole months, the register's date reading and the KIA
// table. No I/O here: the register and the routes pass the stored values in.

#include "vorandel/api/fixed_assets/depreciation.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace vorandel::api::fixed_assets {
namespace {

// Checked arithmetic that remembers a failure instead of stopping at each step.
struct Calc {
    bool ok = true;
    Decimal take(std::expected<Decimal, DecimalError> value) {
        if (value) return *value;
        ok = false;
        return Decimal{};
    }
    Decimal add(const Decimal& a, const Decimal& b) { return take(a.add(b)); }
    Decimal sub(const Decimal& a, const Decimal& b) { return take(a.sub(b)); }
    Decimal mul(const Decimal& a, const Decimal& b) { return take(a.mul(b)); }
    Decimal div(const Decimal& a, const Decimal& b) { return take(a.div(b)); }
};

constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

// How many whole times `amount` (> 0) fits in `rest` (>= 0). The quotient of the two
// may carry a rounded last digit, so the count is settled on the products themselves.
std::int64_t whole_times(const Decimal& rest, const Decimal& amount) {
    auto quotient = rest.div(amount);
    if (!quotient) return kUnbounded;
    auto truncated = quotient->to_int64_truncated();
    if (!truncated) return kUnbounded;
    std::int64_t q = std::max<std::int64_t>(*truncated, 0);
    while (q > 0) {
        auto product = amount.mul(Decimal::from_int(q));
        if (product && *product <= rest) break;
        --q;
    }
    while (q < kUnbounded) {
        auto product = amount.mul(Decimal::from_int(q + 1));
        if (!product || *product > rest) break;
        ++q;
    }
    return q;
}

// The running state of one asset's depreciation over its years.
struct Run {
    Calc& calc;
    const Decimal& base;
    const Decimal& monthly;
    std::int64_t target_year;
    Decimal accumulated;  // no places until a year adds some
    Decimal this_year;
    std::int64_t months = 0;

    // `count` consecutive years from `first_year`, each in service for `months_each`
    // months. The same as taking the years one by one: each takes monthly x months
    // (2 places) or, when less is left of the base, what is left.
    void years(std::int64_t first_year, std::int64_t count, std::int64_t months_each) {
        if (count <= 0 || months_each == 0) return;  // a year without months is passed over
        const Decimal amount = calc.mul(monthly, Decimal::from_int(months_each)).round_dp(2);
        const bool holds_target = target_year >= first_year && target_year - first_year < count;
        const std::int64_t index = target_year - first_year;
        if (!amount.is_positive()) {
            // Nothing left to take is never negative, so every year takes the zero amount.
            accumulated = calc.add(accumulated, amount);
            if (holds_target) {
                this_year = amount;
                months = months_each;
            }
            return;
        }
        const Decimal left = calc.sub(base, accumulated);
        if (!left.is_positive()) {
            // Booked up to the base (or past it, after a lowered price): nothing more to take.
            if (holds_target) {
                this_year = left.is_zero() ? left : Decimal{};
                months = months_each;
            }
            return;
        }
        // The first `full` years take the whole amount; the one after takes the rest of
        // the base; later years take what is left then, which is zero.
        const std::int64_t full = whole_times(calc.sub(base, accumulated), amount);
        const std::int64_t taken_whole = std::min(count, full);
        if (taken_whole > 0) accumulated = calc.add(accumulated, calc.mul(amount, Decimal::from_int(taken_whole)));
        Decimal rest;
        if (count > full) {
            rest = calc.sub(base, accumulated);
            accumulated = calc.add(accumulated, rest);
        }
        if (holds_target) {
            months = months_each;
            if (index < full) {
                this_year = amount;
            } else if (index == full) {
                this_year = rest;
            } else {
                this_year = calc.sub(base, accumulated);
            }
        }
    }
};

bool read_number(std::string_view text, std::size_t& i, std::size_t max_digits, unsigned& out) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < max_digits && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
    }
    out = value;
    return i > start;
}

}  // namespace

Result<Date> parse_asset_date(std::string_view text) {
    const auto invalid = [&] { return fail(CoreError::validation("Invalid date: " + std::string(text))); };
    std::size_t i = 0;
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (!read_number(text, i, 4, year) || i >= text.size() || text[i++] != '-') return invalid();
    if (!read_number(text, i, 2, month) || i >= text.size() || text[i++] != '-') return invalid();
    if (!read_number(text, i, 2, day) || i != text.size()) return invalid();
    const Date date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month}, std::chrono::day{day}};
    if (!date.ok()) return invalid();
    return date;
}

namespace {

// One asset's dates and amounts as the depreciation reads them, by fiscal years of the
// given start month: a date's year is the fiscal year that holds it, its month the number
// of that year's period (for a year from January the calendar's own).
struct Shape {
    Calc& calc;
    Decimal price;
    Decimal base;      // price less residual value
    Decimal monthly;   // the plan's monthly amount (4 places); zero when nothing depreciates
    bool depreciates;  // method "linear", at least one year
    std::int64_t years;
    std::int64_t purchase_year;
    std::int64_t purchase_month;
    std::optional<std::int64_t> disposal_year;
    std::int64_t disposal_month = 12;

    Shape(Calc& c, const Decimal& purchase_price, const Decimal& residual_value, const Date& purchase_date,
          const std::optional<Date>& disposal_date, std::string_view method, std::int64_t depreciation_years,
          unsigned fiscal_year_start_month)
        : calc(c), price(purchase_price), depreciates(method == "linear" && depreciation_years >= 1),
          years(depreciation_years) {
        const unsigned start_month = std::clamp(fiscal_year_start_month, 1U, 12U);
        const auto year_of = [&](const Date& d) -> std::int64_t {
            const std::int64_t y = static_cast<int>(d.year());
            return static_cast<unsigned>(d.month()) >= start_month ? y : y - 1;
        };
        const auto month_of = [&](const Date& d) -> std::int64_t {
            return (static_cast<unsigned>(d.month()) + 12 - start_month) % 12 + 1;
        };
        purchase_year = year_of(purchase_date);
        purchase_month = month_of(purchase_date);
        if (disposal_date) {
            disposal_year = year_of(*disposal_date);
            disposal_month = month_of(*disposal_date);
        }
        base = calc.sub(purchase_price, residual_value);
        if (depreciates && base.is_positive()) {
            const Decimal yearly = calc.div(base, Decimal::from_int(depreciation_years)).round_dp(2);
            monthly = calc.div(yearly, Decimal::from_int(12)).round_dp(4);
        }
    }

    // The months of year y in service: from the purchase month (in the purchase year) to
    // the disposal month (in the disposal year); none before the purchase or after the
    // disposal year.
    [[nodiscard]] std::int64_t months_of(std::int64_t y) const {
        if (y < purchase_year || (disposal_year && y > *disposal_year)) return 0;
        const std::int64_t first = y == purchase_year ? purchase_month : 1;
        const std::int64_t last = disposal_year && y == *disposal_year ? disposal_month : 12;
        return std::max<std::int64_t>(last - first + 1, 0);
    }

    // The years `from` to `to` taken by `run`: the purchase and disposal years with their
    // own months, the years between with twelve, in closed form.
    void walk(Run& run, std::int64_t from, std::int64_t to) const {
        const std::int64_t first = std::max(from, purchase_year);
        const std::int64_t last = disposal_year ? std::min(to, *disposal_year) : to;
        if (last < first) return;
        run.years(first, 1, months_of(first));
        if (last > first) {
            run.years(first + 1, last - first - 1, 12);
            run.years(last, 1, months_of(last));
        }
    }

    // The monthly amount that spreads `left` (> 0) over the months of the life that remain
    // from year `from` on; the whole of it when the life ends within that year or before,
    // or when a cent a year is more than the spread gives.
    [[nodiscard]] Decimal spread(const Decimal& left, std::int64_t from) const {
        constexpr std::int64_t kLongestLife = 1'000'000'000;  // years; far beyond any real asset
        const std::int64_t life_months = std::min(years, kLongestLife) * 12;
        const std::int64_t life_end = purchase_year * 12 + purchase_month - 1 + life_months - 1;
        const std::int64_t start = std::max(from * 12, purchase_year * 12 + purchase_month - 1);
        const std::int64_t remaining = life_end - start + 1;
        if (remaining <= months_of(from)) return left;
        const Decimal spread_monthly = calc.div(left, Decimal::from_int(remaining)).round_dp(4);
        if (!calc.mul(spread_monthly, Decimal::from_int(12)).round_dp(2).is_positive()) return left;
        return spread_monthly;
    }
};

}  // namespace

DepreciationResult compute_linear_depreciation(const Decimal& purchase_price, const Decimal& residual_value,
                                               const Date& purchase_date, const std::optional<Date>& disposal_date,
                                               std::string_view depreciation_method, std::int64_t depreciation_years,
                                               std::int32_t target_year, unsigned fiscal_year_start_month) {
    const DepreciationResult nothing{Decimal{}, Decimal{}, purchase_price, 0, false};
    Calc calc;
    const Shape shape(calc, purchase_price, residual_value, purchase_date, disposal_date, depreciation_method,
                      depreciation_years, fiscal_year_start_month);
    if (!shape.depreciates || target_year < shape.purchase_year || !calc.ok) return nothing;
    if (!shape.base.is_positive()) return {Decimal{}, Decimal{}, purchase_price, 0, true};
    Run run{calc, shape.base, shape.monthly, target_year, Decimal{}, Decimal{}, 0};
    // The years end with the disposal year when the asset left before the target year.
    shape.walk(run, shape.purchase_year, target_year);
    const Decimal book_value = calc.sub(purchase_price, run.accumulated);
    if (!calc.ok) return nothing;
    return {run.this_year, run.accumulated, book_value, run.months, run.accumulated >= shape.base};
}

DepreciationResult depreciation_as_booked(const Decimal& purchase_price, const Decimal& residual_value,
                                          const Date& purchase_date, const std::optional<Date>& disposal_date,
                                          std::string_view depreciation_method, std::int64_t depreciation_years,
                                          std::int32_t target_year, unsigned fiscal_year_start_month,
                                          const std::map<std::int32_t, Decimal>& booked) {
    const auto plan = [&](std::int32_t year) {
        return compute_linear_depreciation(purchase_price, residual_value, purchase_date, disposal_date,
                                           depreciation_method, depreciation_years, year, fiscal_year_start_month);
    };
    if (booked.empty() || booked.begin()->first > target_year) return plan(target_year);

    const DepreciationResult nothing{Decimal{}, Decimal{}, purchase_price, 0, false};
    Calc calc;
    const Shape shape(calc, purchase_price, residual_value, purchase_date, disposal_date, depreciation_method,
                      depreciation_years, fiscal_year_start_month);
    if (!calc.ok) return nothing;
    Decimal accumulated;
    Decimal this_year;
    std::int64_t months = 0;
    // Years no posting stands in, from `from` to `to`: while what is booked before them is
    // what the plan has by then, they follow the plan; otherwise what is left of the base
    // is spread over the months of the life that remain.
    const auto unbooked = [&](std::int64_t from, std::int64_t to) {
        if (to < from || !shape.depreciates || !shape.base.is_positive()) return;
        const std::int64_t first = std::max(from, shape.purchase_year);
        if (to < first) return;
        const Decimal left = calc.sub(shape.base, accumulated);
        const bool on_plan = first == shape.purchase_year
                                 ? accumulated.is_zero()
                                 : plan(static_cast<std::int32_t>(first - 1)).accumulated_depreciation == accumulated;
        const Decimal monthly = on_plan || !left.is_positive() ? shape.monthly : shape.spread(left, first);
        Run run{calc, shape.base, monthly, target_year, accumulated, Decimal{}, 0};
        shape.walk(run, first, to);
        accumulated = run.accumulated;
        if (target_year >= first && target_year <= to) {
            this_year = run.this_year;
            months = run.months;
        }
    };
    std::int64_t next = shape.purchase_year;
    for (const auto& [year, amount] : booked) {
        if (year > target_year) break;
        if (year >= next) {
            unbooked(next, year - 1);
            next = year + 1;
        }
        accumulated = calc.add(accumulated, amount);
        if (year == target_year) {
            this_year = amount;
            months = shape.depreciates ? shape.months_of(year) : 0;
        }
    }
    unbooked(next, target_year);
    const Decimal book_value = calc.sub(purchase_price, accumulated);
    if (!calc.ok) return nothing;
    bool fully = false;
    if (shape.depreciates && target_year >= shape.purchase_year) {
        fully = !shape.base.is_positive() || accumulated >= shape.base;
    }
    return {this_year, accumulated, book_value, months, fully};
}

std::optional<KiaResult> compute_small_investment_deduction(std::int32_t year, const Decimal& total) {
    if (year != 2026) return std::nullopt;
    KiaResult out;
    out.rates_year = 2026;
    out.total_investment = total;
    out.source = "Belastingdienst \u2014 Kleinschaligheidsinvesteringsaftrek 2026 (overgenomen 2026-05-22)";
    const Decimal fixed_amount = Decimal::from_int(20072);
    if (total <= Decimal::from_int(2900)) {
        out.rate_description = "geen aftrek (investering t/m \u20ac2.900)";
    } else if (total <= Decimal::from_int(71683)) {
        out.kia_amount = total.mul(*Decimal::parse("0.28")).value_or(Decimal{}).round_dp(0);
        out.rate_description = "28% van het investeringsbedrag";
    } else if (total <= Decimal::from_int(132746)) {
        out.kia_amount = fixed_amount;
        out.rate_description = "vast bedrag \u20ac20.072";
    } else if (total <= Decimal::from_int(398236)) {
        // Bounded totals: none of these steps can leave the decimal's range.
        const Decimal above = total.sub(Decimal::from_int(132746)).value_or(Decimal{});
        const Decimal phase_out = above.mul(*Decimal::parse("0.0756")).value_or(Decimal{}).round_dp(0);
        const Decimal left = fixed_amount.sub(phase_out).value_or(Decimal{});
        out.kia_amount = left.is_negative() ? Decimal{} : left;
        out.rate_description = "\u20ac20.072 minus 7,56% van het deel boven \u20ac132.746";
    } else {
        out.rate_description = "geen aftrek (investering boven \u20ac398.236)";
    }
    return out;
}

}  // namespace vorandel::api::fixed_assets
