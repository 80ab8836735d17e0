/*
 * Works out what a company's items in a foreign currency are worth at a given date and the
 * difference from the value they are held at. compute_revaluation checks the period, takes a
 * connection and hands over to compute_revaluation_on, which refuses a period already covered,
 * counts the stored lines with an ItemCounter and compares item by item. Items without a rate are
 * listed as unvalued instead of failing the whole run. The booked items are rows of
 * fx_revaluation_items: record_revaluation_items writes them, the refusal query reads them and
 * forget_revaluation_items deletes them. A booking's lines come in pairs, the item line first and
 * its counter line directly after it.
 */
#include "vorandel/api/currency/revaluation.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

// The standing revaluation (booked, not reversed by a posted storno: one that waits for a
// decision keeps it standing until the decision) of the period, else the latest of a later
// period of the company.
constexpr const char* kStandingRevaluation =
    "SELECT r.transaction_id, t.fiscal_year, t.period_number FROM fx_revaluation_items r "
    "JOIN transactions t ON t.company_id = r.company_id AND t.id = r.transaction_id "
    "WHERE r.company_id = ?1 AND (t.fiscal_year > ?2 OR (t.fiscal_year = ?2 AND t.period_number >= ?3)) "
    "AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = r.company_id AND "
    "x.reverses_id = r.transaction_id AND x.is_posted = 1) "
    "ORDER BY (t.fiscal_year = ?2 AND t.period_number = ?3) DESC, t.fiscal_year DESC, t.period_number DESC, "
    "r.transaction_id DESC LIMIT 1";

// Columns ?6 and ?7, the relation and the invoice, are left unbound for an item without them and
// are then stored as NULL.
constexpr const char* kRecordItem =
    "INSERT INTO fx_revaluation_items (company_id, transaction_id, line_nr, as_of, account_id, relation_id, "
    "invoice_ref, currency, delta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr const char* kForgetItem =
    "DELETE FROM fx_revaluation_items WHERE company_id = ?1 AND transaction_id = ?2 AND line_nr = ?3";
// ?1 company, ?2 booking, ?3 the item line: the item line's side and euros, then the
// counter line's account.
constexpr const char* kItemAndCounterLine =
    "SELECT line_nr, account_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines "
    "WHERE company_id = ?1 AND transaction_id = ?2 AND line_nr IN (?3, ?3 + 1) ORDER BY line_nr";

CoreError out_of_range() { return CoreError::validation("Amount out of range"); }

// The date is the one for which a rate was sought: the day the count stopped on, or the as_of date
// of the revaluation itself.
UnvaluedItem unvalued(const ItemKey& key, const std::string& currency, const std::string& date) {
    return UnvaluedItem{key.account_id, key.relation_id, key.invoice_ref, currency, "rate_not_found", date};
}

}  // namespace

// A revaluation books once per company, fiscal year and period, and never for a period
// before one whose revaluation stands.
Result<void> refuse_standing_revaluation(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                         std::uint32_t period) {
    // The query sorts the asked period first, so when both it and a later one stand, the answer is
    // already_posted and not later_period_posted.
    storage::CachedStatement q(db, kStandingRevaluation);
    q->bind(1, company_id);
    q->bind(2, year);
    q->bind(3, static_cast<std::int64_t>(period));
    // No row means neither this period nor a later one has a standing revaluation, so the period
    // is free.
    if (!q->executeStep()) return {};
    const std::string booking = std::to_string(q->getColumn(0).getInt64());
    const std::int64_t standing_year = q->getColumn(1).getInt64();
    const std::int64_t standing_period = q->getColumn(2).getInt64();
    if (standing_year == year && standing_period == static_cast<std::int64_t>(period)) {
        return fail(CoreError::validation("error.revaluation.already_posted|transaction_id=" + booking));
    }
    return fail(CoreError::validation("error.revaluation.later_period_posted|transaction_id=" + booking +
                                      "&fiscal_year=" + std::to_string(standing_year) +
                                      "&period=" + std::to_string(standing_period)));
}

// Gathers in one value the item changes, the base currency (EUR when the setting is absent) and
// the accounts for gain and loss.
RevaluationBasis revaluation_basis(SQLite::Database& db, const std::string& company_id) {
    const ResultAccounts accounts = result_accounts(db, company_id);
    return RevaluationBasis{item_changes(db, company_id),
                            storage::setting_or_default_in(db, company_id, "base_currency", "EUR"), accounts.gain,
                            accounts.loss};
}

Result<void> check_revaluation_period(std::uint32_t period) {
    if (period == 0 || period > 12) return fail(CoreError::validation("error.invalid_period|period=" + std::to_string(period)));
    return {};
}

// Expects a period that check_revaluation_period has accepted, as it does not check the range
// itself. The refusal comes before the count, so a blocked period costs one query.
Result<Revaluation> compute_revaluation_on(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                          std::uint32_t period, const std::string& as_of) {
    if (auto free = refuse_standing_revaluation(db, company_id, year, period); !free) {
        return std::unexpected(free.error());
    }
    ItemCounter counter(db, company_id);
    // Lines after the asked period stay out of the count, so the values compared are those at the
    // end of that period.
    if (auto counted = counter.count_stored(ItemScope{.up_to = std::pair{year, period}}); !counted) {
        return std::unexpected(counted.error());
    }
    const std::string& base = counter.base();
    // Values in the base currency are kept in its own decimals; the smallest step of them
    // is the least difference worth booking.
    const std::uint32_t decimals = currency_decimals_on(db, base);
    // One unit in the last decimal: with 2 decimals this is 0.01, with 0 decimals it is 1.
    const Decimal kMinDelta = *Decimal::from_parts(1, decimals, false);
    Revaluation out;
    std::map<std::string, std::optional<ConversionRate>> rates;  // by currency, on as_of
    for (const auto& [key, item] : counter.items()) {
        if (!item.currency) continue;  // held in the base currency
        const std::string& currency = *item.currency;
        // The count met a day without a rate, so the euros of this item are not known and no
        // difference can be given for it.
        if (item.missing_rate_on) {
            out.unvalued.push_back(unvalued(key, currency, *item.missing_rate_on));
            continue;
        }
        // Payables are held on the credit side, with negative amounts. Turning the sign makes an
        // open debt positive, like an open claim. The sign of delta then tells whether the open
        // amount grew or shrank, not whether that is a gain: a higher debt is a loss.
        const bool payable = payable_account(key.account_id);
        const Decimal open_foreign = payable ? item.foreign.negated() : item.foreign;
        const Decimal open_base = payable ? item.euros().negated() : item.euros();
        // Settled in its currency: whatever euros are left are the realised result.
        Decimal current = Decimal{}.rescale(decimals).value_or(Decimal{});
        // With nothing left in the currency no rate is needed, and current stays zero. An item
        // with 0.00 foreign and 1.25 in the base still open gets a delta of -1.25, which clears
        // it.
        if (!open_foreign.is_zero()) {
            // Each currency is looked up once. A currency without a rate is kept as an empty
            // optional, so its other items do not repeat the search either.
            auto [known, fresh] = rates.try_emplace(currency);
            if (fresh) known->second = conversion_rate_on(db, currency, base, as_of);
            const std::optional<ConversionRate>& rate = known->second;
            if (!rate) {
                out.unvalued.push_back(unvalued(key, currency, as_of));
                continue;
            }
            const auto converted = convert_at_rate(open_foreign, *rate, decimals);
            if (!converted) return fail(out_of_range());
            current = *converted;
        }
        // Both sides are rounded to the base decimals before they are compared. An item held at
        // 92.004 counts as 92.00; if its foreign amount now converts to 95.00, delta is 3.00.
        const Decimal historical = open_base.round_dp(decimals, RoundingMode::HalfAwayFromZero);
        auto difference = current.sub(historical);
        if (!difference) return fail(out_of_range());
        const Decimal delta = difference->round_dp(decimals, RoundingMode::HalfAwayFromZero);
        // A difference below the smallest step is zero after rounding, and the item is left out of
        // the result.
        if (delta.abs() < kMinDelta) continue;
        out.items.push_back(
            RevaluationItem{key.account_id, key.relation_id, key.invoice_ref, currency, open_foreign, historical,
                            current, delta});
    }
    return out;
}

Result<std::optional<std::string>> default_as_of(const AppState& state, const std::string& company_id,
                                                 std::int32_t year, std::uint32_t period) {
    // A period or year out of range gives no date rather than an error, so a caller can tell "no
    // default" from a failed lookup.
    if (period == 0 || period > 12 || year < 1 || year > 9999) return std::optional<std::string>{};
    return storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            // The fiscal period is first mapped to its calendar month, because a fiscal year need
            // not start in January. The default is the last day of that month.
            auto month = storage::fiscal_period_month_in(db, company_id, year, period);
            if (!month) return std::unexpected(month.error());
            return std::optional<std::string>(format_date(last_day_of(*month)));
        });
}

Result<Revaluation> compute_revaluation(const AppState& state, const std::string& company_id, std::int32_t year,
                                       std::uint32_t period, const std::string& as_of) {
    if (auto valid = check_revaluation_period(period); !valid) return std::unexpected(valid.error());
    return storage::with_connection<Revaluation>(*state.pool, [&](SQLite::Database& db) {
        return compute_revaluation_on(db, company_id, year, period, as_of);
    });
}

void record_revaluation_items(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                              const std::string& as_of, const std::vector<RevaluationItem>& items) {
    storage::CachedStatement record(db, kRecordItem);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        record->reset();
        // A reset keeps the bound values in SQLite. Without clearing them, an item without a
        // relation or invoice would be stored with those of the item before it.
        record->clearBindings();
        record->bind(1, company_id);
        record->bind(2, booking);
        record->bind(3, static_cast<std::int64_t>(2 * i + 1));
        record->bind(4, as_of);
        record->bind(5, item.account_id);
        if (item.relation_id) record->bind(6, *item.relation_id);
        if (item.invoice_ref) record->bind(7, *item.invoice_ref);
        record->bind(8, item.currency);
        record->bind(9, item.delta.to_string());
        record->exec();
    }
}

void forget_revaluation_items(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                              const std::vector<std::int64_t>& item_lines) {
    storage::CachedStatement forget(db, kForgetItem);
    for (const std::int64_t line_nr : item_lines) {
        forget->reset();
        // All three parameters are bound again for each line, so no clearing is needed after the
        // reset.
        forget->bind(1, company_id);
        forget->bind(2, booking);
        forget->bind(3, line_nr);
        forget->exec();
    }
}

Result<RevaluationLine> revaluation_counter_line(SQLite::Database& db, const std::string& company_id,
                                                 std::int64_t booking, std::int64_t item_line) {
    storage::CachedStatement q(db, kItemAndCounterLine);
    q->bind(1, company_id);
    q->bind(2, booking);
    q->bind(3, item_line);
    std::optional<Decimal> euros;
    std::optional<std::string> account;
    while (q->executeStep()) {
        const auto amount = Decimal::parse(q->getColumn(3).getString());
        if (!amount) return fail(CoreError::storage("Invalid amount on line " + std::to_string(item_line)));
        if (q->getColumn(0).getInt64() == item_line) {
            euros = q->getColumn(2).getString() == "Debit" ? *amount : amount->negated();
        } else {
            account = q->getColumn(1).getString();
        }
    }
    // Both lines must exist. An item line without the line after it is reported as not found, just
    // like a missing booking.
    if (!euros || !account) {
        return fail(CoreError::not_found("Transaction line", std::to_string(booking) + "/" + std::to_string(item_line)));
    }
    return RevaluationLine{*account, *euros};
}

}  // namespace vorandel::api::currency
