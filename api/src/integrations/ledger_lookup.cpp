/*
 * Answers whether a company has a given account and what an amount is worth in the base currency.
 * Currency codes go through currency_code before they are compared, so "eur" and "EUR" are one
 * currency. amount_in_base_currency takes its rate from rate_to_base_currency, and an empty result
 * from either means that no rate could be determined.
 */
#include "vorandel/api/integrations/ledger_lookup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/currency/rates.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {

// A failed query also gives false, so callers cannot tell it from a missing account.
bool company_has_account(storage::Pool& pool, const std::string& company_id, const std::string& account_id) {
    auto found = storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company_id);
        q.bind(2, account_id);
        return q.executeStep();
    });
    return found && *found;
}

std::string currency_code(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string booking_base_currency(storage::Pool& pool) { return currency_code(currency::base_currency(pool)); }

std::optional<currency::ConversionRate> rate_to_base_currency(storage::Pool& pool, const std::string& currency,
                                                              const std::string& date) {
    const std::string code = currency_code(currency);
    const std::string base = booking_base_currency(pool);
    // Comes before the date is looked at, so the base currency needs no valid date.
    if (code == base) return currency::ConversionRate{Decimal::from_int(1), false};
    const auto day = parse_date(date);
    if (code.empty() || !day) return std::nullopt;
    auto rate = currency::find_exchange_rate(pool, code, base, *day);
    if (!rate) return std::nullopt;
    return *rate;
}

std::optional<Decimal> amount_in_base_currency(storage::Pool& pool, const Decimal& amount, const std::string& currency,
                                               const std::string& date) {
    const std::string base = booking_base_currency(pool);
    if (currency_code(currency) == base) return amount;
    auto rate = rate_to_base_currency(pool, currency, date);
    if (!rate) return std::nullopt;
    // Uses the decimals of the base currency, the one the result is in.
    return currency::convert_at_rate(amount, *rate, currency::currency_decimals(pool, base));
}

}  // namespace vorandel::api::integrations
