#include "vorandel/ledger/validation.hpp"

#include <string>

#include "vorandel/ledger/text.hpp"

namespace vorandel {

Result<void> validate_transaction(const Transaction& transaction) {
    if (transaction.lines.empty()) return fail(CoreError::validation("Transaction must have at least one line"));
    Decimal debit;
    Decimal credit;
    for (const auto& line : transaction.lines) {
        if (line.amount.is_negative()) {
            return fail(CoreError::validation("Line " + std::to_string(line.line_nr) + " has negative amount " +
                                              line.amount.to_string()));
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
