#include "vorandel/api/currency/rates.hpp"

#include <algorithm>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/ledger/amounts.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

// The rows of both pairs on or before the date, newest first; of one day the last written.
constexpr const char* kRatesOfPair =
    "SELECT from_currency, rate FROM exchange_rates WHERE ((from_currency = ?1 AND to_currency = ?2) OR "
    "(from_currency = ?2 AND to_currency = ?1)) AND date <= ?3 ORDER BY date DESC, id DESC";
constexpr const char* kCurrencyDecimals = "SELECT decimals FROM currencies WHERE code = ?1";

CoreError rate_not_found(const std::string& currency, const std::string& date) {
    return CoreError::validation("error.currency.rate_not_found|currency=" + currency + "&date=" + date);
}

// A rate fit to convert with: a decimal above zero.
std::optional<Decimal> usable_rate(const std::string& text) {
    auto rate = Decimal::parse(text);
    if (!rate || !rate->is_positive()) return std::nullopt;
    return *rate;
}

}  // namespace

std::uint32_t currency_decimals_on(SQLite::Database& db, const std::string& code) {
    storage::CachedStatement q(db, kCurrencyDecimals);
    q->bind(1, code);
    // A currency not in the managed list has the decimals of its ISO code.
    if (!q->executeStep() || q->getColumn(0).isNull()) return iso_currency_decimals(code);
    const std::int64_t decimals = q->getColumn(0).getInt64();
    if (decimals < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(decimals, kMostCurrencyDecimals));
}

std::uint32_t currency_decimals(storage::Pool& pool, const std::string& code) {
    auto found = storage::with_read<std::uint32_t>(
        pool, [&](SQLite::Database& db) -> Result<std::uint32_t> { return currency_decimals_on(db, code); });
    return found ? *found : iso_currency_decimals(code);
}

std::string company_base_currency(storage::Pool& pool, const std::string& company_id) {
    return storage::load_setting_or_default(pool, company_id, "base_currency", "EUR");
}

CurrencyPlaces currency_places(storage::Pool& pool, const std::string& code) {
    return CurrencyPlaces{code, currency_decimals(pool, code)};
}

LinePlaces line_places_on(SQLite::Database& db, const Transaction& transaction) {
    // The company's own base currency, else that of "default", as company_base_currency reads it.
    const std::string base = storage::setting_or_default_in(db, transaction.company_id, "base_currency", "EUR");
    CurrencyPlaces base_places{base, currency_decimals_on(db, base)};
    if (!transaction.currency || transaction.currency->empty() || *transaction.currency == base) {
        return LinePlaces{base_places, base_places};
    }
    return LinePlaces{CurrencyPlaces{*transaction.currency, currency_decimals_on(db, *transaction.currency)},
                      std::move(base_places)};
}

std::optional<ConversionRate> conversion_rate_on(SQLite::Database& db, const std::string& from, const std::string& to,
                                                 const std::string& date) {
    storage::CachedStatement q(db, kRatesOfPair);
    q->bind(1, from);
    q->bind(2, to);
    q->bind(3, date);
    while (q->executeStep()) {
        const SQLite::Column rate = q->getColumn(1);
        if (rate.isNull()) continue;
        if (auto usable = usable_rate(rate.getString())) {
            return ConversionRate{*usable, q->getColumn(0).getString() != from};
        }
    }
    return std::nullopt;
}

Result<std::optional<ConversionRate>> conversion_rate(storage::Pool& pool, const std::string& from,
                                                      const std::string& to, const std::string& date) {
    return storage::with_read<std::optional<ConversionRate>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<ConversionRate>> {
            return conversion_rate_on(db, from, to, date);
        });
}

std::string base_currency(storage::Pool& pool) {
    return storage::load_setting_or_default(pool, "default", "base_currency", "EUR");
}

Result<ConversionRate> find_exchange_rate(storage::Pool& pool, const std::string& from, const std::string& to,
                                          const Date& date) {
    const std::string day = format_date(date);
    auto found = conversion_rate(pool, from, to, day);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(rate_not_found(from, day));
    return **found;
}

Result<void> convert_to_base_currency(const AppState& state, Transaction& transaction) {
    const std::string base = base_currency(*state.pool);
    if (!transaction.currency || transaction.currency->empty() || *transaction.currency == base) {
        transaction.currency.reset();
        transaction.exchange_rate.reset();
        for (auto& line : transaction.lines) line.base_amount.reset();
        return {};
    }
    const std::string& currency = *transaction.currency;

    // A foreign amount finer than its currency (or a base amount sent finer than the base)
    // is refused before any rate is looked up: it would be converted, and stored, as sent.
    const std::uint32_t decimals = currency_decimals(*state.pool, base);
    if (auto fits = validate_line_decimals(transaction, LinePlaces{currency_places(*state.pool, currency),
                                                                   CurrencyPlaces{base, decimals}});
        !fits) {
        return fits;
    }

    ConversionRate rate;
    if (transaction.exchange_rate) {
        if (!transaction.exchange_rate->is_positive()) {
            return fail(CoreError::validation("error.currency.invalid_rate|currency=" + currency +
                                              "&rate=" + transaction.exchange_rate->to_string()));
        }
        rate.figure = *transaction.exchange_rate;
    } else {
        auto found = find_exchange_rate(*state.pool, currency, base, transaction.date);
        if (!found) return std::unexpected(found.error());
        rate = *found;
    }
    // Work on a copy so that a refusal leaves the transaction as it was sent.
    std::vector<TransactionLine> lines = transaction.lines;
    std::vector<std::size_t> converted;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].base_amount) continue;
        auto in_base = convert_at_rate(lines[i].amount, rate, decimals);
        if (!in_base) {
            return fail(CoreError::validation("error.currency.amount_too_large|currency=" + currency));
        }
        lines[i].base_amount = *in_base;
        converted.push_back(i);
    }

    // Totals in the entry's own currency and in the base currency.
    Decimal debit, credit, base_debit, base_credit;
    for (const auto& line : lines) {
        const bool is_debit = line.debit_credit == DebitCredit::Debit;
        auto& total = is_debit ? debit : credit;
        auto& base_total = is_debit ? base_debit : base_credit;
        auto sum = total.add(line.amount);
        auto base_sum = base_total.add(*line.base_amount);
        if (!sum || !base_sum) {
            return fail(CoreError::validation("error.currency.amount_too_large|currency=" + currency));
        }
        total = *sum;
        base_total = *base_sum;
    }

    // An entry that does not balance is refused by the booking's own validation; one that
    // does must balance in the base currency as well.
    if (debit == credit && base_debit != base_credit) {
        auto difference = base_debit.sub(base_credit);  // positive: debit side heavier
        if (!difference) return fail(CoreError::not_balanced(base_debit, base_credit));
        // Each converted line was rounded by at most half a unit of the base's last decimal.
        const Decimal half_step = *Decimal::from_parts(5, decimals + 1, false);
        auto tolerance = half_step.mul(Decimal::from_int(static_cast<std::int64_t>(converted.size())));
        if (converted.empty() || !tolerance || difference->abs() > *tolerance) {
            return fail(CoreError::not_balanced(base_debit, base_credit));
        }
        // The largest converted line (the first of equals) takes the difference.
        std::size_t largest = converted.front();
        for (const std::size_t i : converted) {
            if (lines[i].amount > lines[largest].amount) largest = i;
        }
        auto& line = lines[largest];
        auto adjusted = line.debit_credit == DebitCredit::Debit ? line.base_amount->sub(*difference)
                                                                : line.base_amount->add(*difference);
        if (!adjusted || adjusted->is_negative()) return fail(CoreError::not_balanced(base_debit, base_credit));
        line.base_amount = *adjusted;
    }

    transaction.exchange_rate = rate.multiplier();
    transaction.lines = std::move(lines);
    return {};
}

}  // namespace vorandel::api::currency
