/*
 * Turns text into values: a date that does not parse becomes a validation error, while an amount
 * that does not parse, or a sum that fails, leaves the running total as it was.
 */
#include "vorandel/api/journal_maintenance/booking_request_support.hpp"

namespace vorandel::api::journal_maintenance {
Result<Date> parse_quickbook_date(std::string_view text) {
    if (auto date = parse_date(text)) return *date;
    return fail(CoreError::validation("error.quickbook.invalid_date"));
}

Decimal sum_amount_column(const std::vector<std::string>& amounts) {
    Decimal total;
    for (const auto& text : amounts) {
        auto amount = Decimal::parse(text);
        if (!amount) continue;
        if (auto sum = total.add(*amount)) total = *sum;
    }
    return total;
}

}  // namespace vorandel::api::journal_maintenance
