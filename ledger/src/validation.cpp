/*
 * Checks transactions and relations and returns the first rule they break as a CoreError, or an
 * empty success. Both validate_transaction overloads run the one validate loop, and the overload
 * given currency places adds the decimals test to it. That test is shared with
 * validate_line_decimals, which applies it without the range, account and balance rules. Nothing
 * is changed in the checked objects, and an error ends the check at once.
 */
#include "vorandel/ledger/validation.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/text.hpp"

namespace vorandel {

namespace {

// Names the line by its zero-based position, as in lines[0].amount, not by its line_nr.
CoreError amount_out_of_range(std::size_t index, std::string_view field) {
    return CoreError::validation("error.amount_out_of_range|field=lines[" + std::to_string(index) + "]." +
                                 std::string(field));
}

// The decimals test of one line, or nothing when the line's values fit.
std::optional<CoreError> line_too_fine(const TransactionLine& line, std::size_t index, const LinePlaces& places) {
    // The amount is held to the places of one currency and base_amount, when present, to those of
    // another.
    if (!fits_currency_decimals(line.amount, places.amount.decimals)) {
        return too_many_decimals(line.line_nr, "lines[" + std::to_string(index) + "].amount", line.amount,
                                 places.amount);
    }
    if (line.base_amount && !fits_currency_decimals(*line.base_amount, places.base.decimals)) {
        return too_many_decimals(line.line_nr, "lines[" + std::to_string(index) + "].base_amount", *line.base_amount,
                                 places.base);
    }
    return std::nullopt;
}

// A null places leaves the decimals test out. The order of the tests decides which error a line
// with several faults reports.
Result<void> validate(const Transaction& transaction, const LinePlaces* places) {
    if (transaction.lines.empty()) return fail(CoreError::validation("Transaction must have at least one line"));
    Decimal debit;
    Decimal credit;
    for (std::size_t index = 0; index < transaction.lines.size(); ++index) {
        const auto& line = transaction.lines[index];
        if (line.amount.is_negative()) {
            return fail(CoreError::validation("Line " + std::to_string(line.line_nr) + " has negative amount " +
                                              line.amount.to_string()));
        }
        // Must run before the amount is added below, since it bounds what goes into the totals.
        if (!is_amount_in_range(line.amount)) return fail(amount_out_of_range(index, "amount"));
        if (line.base_amount && !is_amount_in_range(*line.base_amount)) {
            return fail(amount_out_of_range(index, "base_amount"));
        }
        if (places != nullptr) {
            if (auto refused = line_too_fine(line, index, *places)) return fail(std::move(*refused));
        }
        if (trim_unicode_space(line.account_id).empty()) {
            return fail(CoreError::validation("Line " + std::to_string(line.line_nr) + " has empty account_id"));
        }
        // A reference, so the sum lands in the chosen running total. A side other than Credit
        // counts as debit.
        Decimal& total = line.debit_credit == DebitCredit::Credit ? credit : debit;
        auto sum = total.add(line.amount);
        if (!sum) {
            // Totals beyond the range of exact amounts cannot be booked.
            return fail(CoreError::validation("Transaction totals exceed the supported amount range"));
        }
        total = *sum;
    }
    // Decimals compare by value, so 10.5 on one side balances 10.50 on the other.
    if (debit != credit) return fail(CoreError::not_balanced(debit, credit));
    return {};
}

}  // namespace

// Trailing zeros do not count: 10.500 has scale 1 once normalized and fits 2 decimals, while
// 10.505 keeps scale 3 and does not.
bool fits_currency_decimals(const Decimal& value, std::uint32_t decimals) {
    return value.normalized().scale() <= decimals;
}

// Builds a key, a bar and pairs joined by ampersands, such as
// "line=3&field=lines[2].amount&amount=1.234" followed by currency and decimals. Without a line_nr
// the text starts at field.
std::string too_many_decimals_message(std::optional<std::int64_t> line_nr, std::string_view field,
                                      const Decimal& value, const CurrencyPlaces& currency) {
    std::string message = "error.amount_too_many_decimals|";
    if (line_nr) message += "line=" + std::to_string(*line_nr) + "&";
    message += "field=" + std::string(field) + "&amount=" + value.to_string() + "&currency=" + currency.code +
               "&decimals=" + std::to_string(currency.decimals);
    return message;
}

CoreError too_many_decimals(std::optional<std::int64_t> line_nr, std::string_view field, const Decimal& value,
                            const CurrencyPlaces& currency) {
    return CoreError::validation(too_many_decimals_message(line_nr, field, value, currency));
}

// A transaction without lines passes here, unlike in validate_transaction.
Result<void> validate_line_decimals(const Transaction& transaction, const LinePlaces& places) {
    for (std::size_t index = 0; index < transaction.lines.size(); ++index) {
        if (auto refused = line_too_fine(transaction.lines[index], index, places)) return fail(std::move(*refused));
    }
    return {};
}

bool is_amount_in_range(const Decimal& amount) {
    // 10^15: every booked amount stays below it, so that the sum of any number of stored
    // amounts fits the decimal's range.
    static const Decimal limit = Decimal::from_int(1'000'000'000'000'000);
    // The limit itself is out: 999999999999999.99 passes and 1000000000000000 does not, with
    // either sign.
    return amount.abs() < limit;
}

Result<void> validate_transaction(const Transaction& transaction) { return validate(transaction, nullptr); }

Result<void> validate_transaction(const Transaction& transaction, const LinePlaces& places) {
    return validate(transaction, &places);
}

// The name is tested first, so it is the one reported when both are blank.
Result<void> validate_relation(const Relation& relation) {
    if (trim_unicode_space(relation.name).empty()) return fail(CoreError::validation("Relation name cannot be empty"));
    if (trim_unicode_space(relation.id).empty()) return fail(CoreError::validation("Relation ID cannot be empty"));
    return {};
}

}  // namespace vorandel
