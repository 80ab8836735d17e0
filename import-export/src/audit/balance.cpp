/*
 * Adds up booking amounts exactly and turns a total that does not fit or does not agree into an
 * import error. Bookings pass one by one through add_transaction, which checks their balance and
 * carries them into the caller's LineSums; check_declared_totals is meaningful only once the last
 * booking is in. settle_foreign_currency works apart from those sums: it sets a booking's currency
 * and rate and leaves its lines alone.
 */
#include "audit/balance.hpp"

#include <algorithm>

namespace vorandel::audit {

namespace {

// `sum` + `amount`, or nothing when the exact result does not fit (the decimal would round).
std::optional<Decimal> add_exactly(const Decimal& sum, const Decimal& amount) {
    auto r = sum.add(amount);
    // An exact sum needs as many decimals as the finer operand: 1.25 + 0.5 must come back with
    // scale 2. Another scale means the sum was rounded to fit.
    if (!r || r->scale() != std::max(sum.scale(), amount.scale())) return std::nullopt;
    return *r;
}

// Debit and credit totals of the lines' own amounts or of their foreign amounts; nothing
// when a total does not fit exactly.
std::optional<std::pair<Decimal, Decimal>> side_totals(const ImportedTransaction& t, bool foreign) {
    Decimal debit;
    Decimal credit;
    for (const auto& line : t.lines) {
        Decimal& side = line.debit_credit == DebitCredit::Debit ? debit : credit;
        // With `foreign` set, the lines must all carry a foreign amount; settle_foreign_currency
        // makes sure of that before it calls.
        const auto added = add_exactly(side, foreign ? line.foreign->amount : line.amount);
        if (!added) return std::nullopt;
        side = *added;
    }
    return std::pair{debit, credit};
}

// `base` / `foreign` (both above zero) with the fewest decimals that still turn `foreign`
// into `base` at the decimals `base` is written with.
std::optional<Decimal> implied_rate(const Decimal& base, const Decimal& foreign) {
    const auto exact = base.div(foreign);
    if (!exact) return std::nullopt;
    // The first rate that gives `base` back wins. For 108.70 over 100.00 the tries are 1 (100.00),
    // 1.1 (110.00), 1.09 (109.00) and 1.087, which gives 108.70.
    for (std::uint32_t places = 0; places <= 10; ++places) {
        const Decimal rate = exact->round_dp(places, RoundingMode::HalfEven);
        // A small quotient rounds to zero at first: 0.004 needs three places before it is a rate
        // at all.
        if (!rate.is_positive()) continue;
        const auto back = foreign.mul(rate);
        if (back && back->round_dp(base.scale(), RoundingMode::HalfAwayFromZero) == base) return rate;
    }
    return *exact;
}

}  // namespace

Result<void> settle_foreign_currency(ImportedTransaction& t, const std::string& where) {
    if (t.lines.empty()) return {};
    const auto& first = t.lines.front().foreign;
    for (const auto& line : t.lines) {
        if (!line.foreign || !first || line.foreign->currency != first->currency) return {};
    }
    const auto foreign = side_totals(t, true);
    const auto base = side_totals(t, false);
    if (!foreign || !base) return fail(CoreError::import("The amounts of " + where + " are too large to add up exactly"));
    if (foreign->first != foreign->second) {
        return fail(CoreError::import("The " + first->currency + " amounts (curAmnt) of " + where +
                                      " do not balance: debit " + foreign->first.to_string() + ", credit " +
                                      foreign->second.to_string()));
    }
    std::optional<Decimal> rate;
    // When both totals are zero there is nothing to divide: the booking still takes the currency,
    // but its rate stays empty.
    if (!foreign->first.is_zero() || !base->first.is_zero()) {
        if (foreign->first.is_zero() || base->first.is_zero()) {
            return fail(CoreError::import("The " + first->currency + " amounts (curAmnt) of " + where +
                                          " imply no rate: debit " + foreign->first.to_string() + " " +
                                          first->currency + " against " + base->first.to_string()));
        }
        rate = implied_rate(base->first, foreign->first);
        if (!rate) return fail(CoreError::import("The amounts of " + where + " imply no rate that can be held"));
    }
    // Written only after the last check, so a refused booking keeps its old currency and rate.
    t.currency = first->currency;
    t.exchange_rate = rate;
    return {};
}

Result<void> add_transaction(LineSums& sums, const ImportedTransaction& t, const std::string& where) {
    Decimal debit;
    Decimal credit;
    for (const auto& line : t.lines) {
        Decimal& side = line.debit_credit == DebitCredit::Debit ? debit : credit;
        const auto added = add_exactly(side, line.amount);
        if (!added) return fail(CoreError::import("The amounts of " + where + " are too large to add up exactly"));
        side = *added;
    }
    if (debit != credit) {
        return fail(CoreError::import("The lines of " + where + " do not balance: debit " + debit.to_string() +
                                      ", credit " + credit.to_string()));
    }
    // Both new file totals are worked out before either is stored, so a failure leaves `sums` as
    // it was.
    const auto file_debit = add_exactly(sums.debit, debit);
    const auto file_credit = add_exactly(sums.credit, credit);
    if (!file_debit || !file_credit) {
        return fail(CoreError::import("The amounts of the file are too large to add up exactly"));
    }
    sums.debit = *file_debit;
    sums.credit = *file_credit;
    sums.lines += static_cast<std::int64_t>(t.lines.size());
    sums.transactions += 1;
    return {};
}

Result<void> check_declared_totals(const LineSums& sums, const Decimal& total_debit, const Decimal& total_credit) {
    if (total_debit != sums.debit) {
        return fail(CoreError::import("totalDebit " + total_debit.to_string() +
                                      " does not match the debit lines, which add up to " + sums.debit.to_string()));
    }
    if (total_credit != sums.credit) {
        return fail(CoreError::import("totalCredit " + total_credit.to_string() +
                                      " does not match the credit lines, which add up to " + sums.credit.to_string()));
    }
    return {};
}

}  // namespace vorandel::audit
