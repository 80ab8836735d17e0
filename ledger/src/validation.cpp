#include "vorandel/ledger/validation.hpp"

#include <string>
#include <string_view>

#include "vorandel/ledger/text.hpp"

namespace vorandel {

namespace {

CoreError amount_out_of_range(std::size_t index, std::string_view field) {
    return CoreError::validation("error.amount_out_of_range|field=lines[" + std::to_string(index) + "]." +
                                 std::string(field));
}

}  // namespace

bool is_amount_in_range(const Decimal& amount) {
    // 10^15: every booked amount stays below it, so that the sum of any number of stored
    // amounts fits the decimal's range.
    static const Decimal limit = Decimal::from_int(1'000'000'000'000'000);
    return amount.abs() < limit;
}

Result<void> validate_transaction(const Transaction& transaction) {
    if (transaction.lines.empty()) return fail(CoreError::validation("Transaction must have at least one line"));
    Decimal debit;
    Decimal credit;
    for (std::size_t index = 0; index < transaction.lines.size(); ++index) {
        const auto& line = transaction.lines[index];
        if (line.amount.is_negative()) {
            return fail(CoreError::validation("Line " + std::to_string(line.line_nr) + " has negative amount " +
                                              line.amount.to_string()));
        }
        if (!is_amount_in_range(line.amount)) return fail(amount_out_of_range(index, "amount"));
        if (line.base_amount && !is_amount_in_range(*line.base_amount)) {
            return fail(amount_out_of_range(index, "base_amount"));
        }
        if (trim_unicode_space(line.account_id).empty()) {
            return fail(CoreError::validation("Line " + std::to_string(line.line_nr) + " has empty account_id"));
        }
        Decimal& total = line.debit_credit == DebitCredit::Credit ? credit : debit;
        auto sum = total.add(line.amount);
        if (!sum) {
            // Totals beyond the range of exact amounts cannot be booked.
            return fail(CoreError::validation("Transaction totals exceed the supported amount range"));
        }
        total = *sum;
    }
    if (debit != credit) return fail(CoreError::not_balanced(debit, credit));
    return {};
}

Result<void> validate_relation(const Relation& relation) {
    if (trim_unicode_space(relation.name).empty()) return fail(CoreError::validation("Relation name cannot be empty"));
    if (trim_unicode_space(relation.id).empty()) return fail(CoreError::validation("Relation ID cannot be empty"));
    return {};
}

}  // namespace vorandel
