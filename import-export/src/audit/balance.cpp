#include "audit/balance.hpp"

#include <algorithm>

namespace vorandel::audit {

namespace {

// `sum` + `amount`, or nothing when the exact result does not fit (the decimal would round).
std::optional<Decimal> add_exactly(const Decimal& sum, const Decimal& amount) {
    auto r = sum.add(amount);
    if (!r || r->scale() != std::max(sum.scale(), amount.scale())) return std::nullopt;
    return *r;
}

}  // namespace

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
