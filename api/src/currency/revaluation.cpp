#include "vorandel/api/currency/revaluation.hpp"

#include <chrono>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/settlement.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/journal/currency.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

// The standing revaluation (booked, not reversed) of the period, else the latest of a
// later period of the company.
constexpr const char* kStandingRevaluation =
    "SELECT r.transaction_id, t.fiscal_year, t.period_number FROM fx_revaluation_items r "
    "JOIN transactions t ON t.company_id = r.company_id AND t.id = r.transaction_id "
    "WHERE r.company_id = ?1 AND (t.fiscal_year > ?2 OR (t.fiscal_year = ?2 AND t.period_number >= ?3)) "
    "AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = r.company_id AND "
    "x.reverses_id = r.transaction_id) "
    "ORDER BY (t.fiscal_year = ?2 AND t.period_number = ?3) DESC, t.fiscal_year DESC, t.period_number DESC, "
    "r.transaction_id DESC LIMIT 1";

constexpr const char* kRecordItem =
    "INSERT INTO fx_revaluation_items (company_id, transaction_id, line_nr, as_of, account_id, relation_id, "
    "invoice_ref, currency, delta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";

CoreError out_of_range() { return CoreError::validation("Amount out of range"); }

bool is_payable(const std::string& account_id) { return account_id.size() >= 2 && account_id.starts_with("16"); }

Result<void> check_period(std::uint32_t period) {
    if (period == 0 || period > 12) return fail(CoreError::validation("error.invalid_period|period=" + std::to_string(period)));
    return {};
}

// A revaluation books once per company, fiscal year and period, and never for a period
// before one whose revaluation stands.
Result<void> refuse_standing(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                             std::uint32_t period) {
    storage::CachedStatement q(db, kStandingRevaluation);
    q->bind(1, company_id);
    q->bind(2, year);
    q->bind(3, static_cast<std::int64_t>(period));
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

UnvaluedItem unvalued(const ItemKey& key, const std::string& currency, const std::string& date) {
    return UnvaluedItem{key.account_id, key.relation_id, key.invoice_ref, currency, "rate_not_found", date};
}

// The computation on one connection (a read connection for the preview, the writer
// inside the posting's write). Driver failures escape as exceptions to the caller's
// connection helper.
Result<Revaluation> compute_on(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                               std::uint32_t period, const std::string& as_of) {
    if (auto free = refuse_standing(db, company_id, year, period); !free) return std::unexpected(free.error());
    ItemCounter counter(db, company_id);
    if (auto counted = counter.count_stored(ItemScope{.up_to = std::pair{year, period}}); !counted) {
        return std::unexpected(counted.error());
    }
    const std::string& base = counter.base();
    // Values in the base currency are kept in its own decimals; the smallest step of them
    // is the least difference worth booking.
    const std::uint32_t decimals = journal::currency_decimals_on(db, base);
    const Decimal kMinDelta = *Decimal::from_parts(1, decimals, false);
    Revaluation out;
    for (const auto& [key, item] : counter.items()) {
        if (!item.currency) continue;  // held in the base currency
        const std::string& currency = *item.currency;
        if (item.missing_rate_on) {
            out.unvalued.push_back(unvalued(key, currency, *item.missing_rate_on));
            continue;
        }
        const bool payable = is_payable(key.account_id);
        const Decimal open_foreign = payable ? item.foreign.negated() : item.foreign;
        const Decimal open_base = payable ? item.euros().negated() : item.euros();
        // Settled in its currency: whatever euros are left are the realised result.
        Decimal current = Decimal{}.rescale(decimals).value_or(Decimal{});
        if (!open_foreign.is_zero()) {
            const auto rate = journal::conversion_rate_on(db, currency, base, as_of);
            if (!rate) {
                out.unvalued.push_back(unvalued(key, currency, as_of));
                continue;
            }
            const auto converted = journal::convert_at_rate(open_foreign, *rate, decimals);
            if (!converted) return fail(out_of_range());
            current = *converted;
        }
        const Decimal historical = open_base.round_dp(decimals, RoundingMode::HalfAwayFromZero);
        auto difference = current.sub(historical);
        if (!difference) return fail(out_of_range());
        const Decimal delta = difference->round_dp(decimals, RoundingMode::HalfAwayFromZero);
        if (delta.abs() < kMinDelta) continue;
        out.items.push_back(
            RevaluationItem{key.account_id, key.relation_id, key.invoice_ref, currency, open_foreign, historical,
                            current, delta});
    }
    return out;
}

// The fault the date reader names for a text that is no "%Y-%m-%d" date.
std::string date_fault(std::string_view t) {
    const char* shape = "dddd-dd-dd";
    for (std::size_t i = 0; i < t.size() && i < 10; ++i) {
        const bool want_digit = shape[i] == 'd';
        const bool is_digit = t[i] >= '0' && t[i] <= '9';
        if (want_digit != is_digit || (!want_digit && t[i] != '-')) return "input contains invalid characters";
    }
    if (t.size() < 10) return "premature end of input";
    if (t.size() > 10) return "trailing input";
    return "input is out of range";
}

}  // namespace

std::optional<std::string> default_as_of(std::int32_t year, std::uint32_t period) {
    if (period == 0 || period > 12 || year < 1 || year > 9999) return std::nullopt;
    using namespace std::chrono;
    const year_month_day_last last{std::chrono::year{year} / month{period} / std::chrono::last};
    return format_date(Date{last});
}

Result<Revaluation> compute_revaluation(const AppState& state, const std::string& company_id, std::int32_t year,
                                       std::uint32_t period, const std::string& as_of) {
    if (auto valid = check_period(period); !valid) return std::unexpected(valid.error());
    return storage::with_connection<Revaluation>(
        *state.pool, [&](SQLite::Database& db) { return compute_on(db, company_id, year, period, as_of); });
}

Result<RevaluationPosting> post_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::optional<std::string>& as_of) {
    std::string as_of_text;
    if (as_of) {
        as_of_text = *as_of;
    } else if (auto fallback = default_as_of(year, period)) {
        as_of_text = *fallback;
    } else if (auto valid = check_period(period); !valid) {
        return std::unexpected(valid.error());
    } else {
        return fail(CoreError::validation("Invalid year: " + std::to_string(year)));
    }
    const auto as_of_date = parse_date(as_of_text);
    if (!as_of_date) return fail(CoreError::validation("Invalid as_of: " + date_fault(as_of_text)));
    if (auto valid = check_period(period); !valid) return std::unexpected(valid.error());

    storage::Pool& pool = *state.pool;
    const std::string gain_account = storage::load_setting_or_default(pool, company_id, "fx_gain_account", "80090");
    const std::string loss_account = storage::load_setting_or_default(pool, company_id, "fx_loss_account", "40090");
    const std::string journal_id = storage::load_setting_or_default(pool, company_id, "fx_journal_id", "MEMO");

    // One write: the once-per-period check, the computation, the booking, its item record
    // and the audit entry, so two applies at the same time book once.
    return storage::with_transaction<RevaluationPosting>(pool, [&](SQLite::Database& db) -> Result<RevaluationPosting> {
        auto computed = compute_on(db, company_id, year, period, as_of_text);
        if (!computed) return std::unexpected(computed.error());
        RevaluationPosting posting;
        posting.unvalued = std::move(computed->unvalued);
        const std::vector<RevaluationItem>& items = computed->items;
        if (items.empty()) return posting;

        Transaction transaction;
        transaction.company_id = company_id;
        transaction.journal_id = journal_id;
        transaction.description = "Herwaardering vreemde valuta — periode " + std::to_string(period) + "/" +
                                  std::to_string(year);
        transaction.period_number = static_cast<std::uint8_t>(period);
        transaction.fiscal_year = year;
        transaction.date = *as_of_date;
        transaction.currency = storage::setting_or_default_in(db, company_id, "base_currency", "EUR");

        bool uses_gain = false;
        bool uses_loss = false;
        for (const auto& item : items) {
            const bool up = item.delta.is_positive();
            // Receivable worth more or payable owing less: a gain; the other way round a loss.
            const bool gain = is_payable(item.account_id) ? !up : up;
            (gain ? uses_gain : uses_loss) = true;
            const Decimal amount = item.delta.abs();
            auto& total = gain ? posting.total_gain : posting.total_loss;
            auto sum = total.add(amount);
            if (!sum) return fail(out_of_range());
            total = *sum;
            append_exchange_result(transaction, ItemKey{item.account_id, item.relation_id, item.invoice_ref.value_or("")},
                                   item.currency, gain, amount, amount, *as_of_date, gain_account, loss_account);
        }

        if (!storage::company_row_exists(db, kJournalExists, company_id, journal_id)) {
            return fail(CoreError::validation("Journal '" + journal_id + "' for exchange differences does not exist"));
        }
        for (const auto& [used, gain] : {std::pair{uses_gain, true}, std::pair{uses_loss, false}}) {
            if (!used) continue;
            if (auto known = ensure_result_account(db, company_id, gain, gain ? gain_account : loss_account); !known) {
                return std::unexpected(known.error());
            }
        }

        // Exempt from approval, so the gate sends no approver mail.
        std::vector<ApprovalNotice> no_mail;
        auto gated = journal::book_in(db, transaction, journal::BookingPath::Revaluation, no_mail);
        if (!gated) return std::unexpected(gated.error());
        const std::int64_t booked = gated->number;

        storage::CachedStatement record(db, kRecordItem);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            record->reset();
            record->clearBindings();
            record->bind(1, company_id);
            record->bind(2, booked);
            record->bind(3, static_cast<std::int64_t>(2 * i + 1));
            record->bind(4, as_of_text);
            record->bind(5, item.account_id);
            if (item.relation_id) record->bind(6, *item.relation_id);
            if (item.invoice_ref) record->bind(7, *item.invoice_ref);
            record->bind(8, item.currency);
            record->bind(9, item.delta.to_string());
            record->exec();
        }

        posting.transaction_id = booked;
        posting.count = static_cast<std::int64_t>(items.size());
        const std::string details = "as_of=" + as_of_text + " period=" + std::to_string(period) + "/" +
                                    std::to_string(year) + " count=" + std::to_string(posting.count) +
                                    " total_gain=" + posting.total_gain.to_string() +
                                    " total_loss=" + posting.total_loss.to_string();
        if (auto audited = append_audit_entry_on(db, company_id, user_id, "revaluation", "transaction",
                                                 std::to_string(booked), details);
            !audited) {
            return std::unexpected(audited.error());
        }
        return posting;
    });
}

}  // namespace vorandel::api::currency
