#include "vorandel/api/currency/revaluation.hpp"

#include <chrono>
#include <map>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/journal/currency.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::currency {
namespace {

// Posted lines of the company's receivables and payables in a currency other than the
// base, with an invoice reference, up to and including the period.
constexpr const char* kOpenItemLines =
    "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, t.currency, tl.debit_credit, tl.amount, "
    "COALESCE(tl.base_amount, tl.amount) AS amount_base FROM transaction_lines tl "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "WHERE tl.company_id = ?1 AND (la.id LIKE '13%' OR la.id LIKE '16%') AND tl.invoice_ref IS NOT NULL "
    "AND tl.invoice_ref <> '' AND t.is_posted = 1 AND t.currency <> ?2 "
    "AND ((t.fiscal_year < ?3) OR (t.fiscal_year = ?3 AND t.period_number <= ?4))";

// The item lines of the company's earlier revaluations that still stand (booking present,
// not reversed), as booked.
constexpr const char* kEarlierRevaluations =
    "SELECT r.account_id, r.relation_id, r.invoice_ref, r.currency, tl.debit_credit, "
    "COALESCE(tl.base_amount, tl.amount) FROM fx_revaluation_items r "
    "JOIN transactions t ON t.company_id = r.company_id AND t.id = r.transaction_id "
    "JOIN transaction_lines tl ON tl.company_id = r.company_id AND tl.transaction_id = r.transaction_id "
    "AND tl.line_nr = r.line_nr "
    "WHERE r.company_id = ?1 AND r.as_of <= ?2 AND NOT EXISTS (SELECT 1 FROM transactions x "
    "WHERE x.company_id = r.company_id AND x.reverses_id = r.transaction_id)";

// A standing revaluation of the company for the date.
constexpr const char* kPostedForDate =
    "SELECT r.transaction_id FROM fx_revaluation_items r "
    "JOIN transactions t ON t.company_id = r.company_id AND t.id = r.transaction_id "
    "WHERE r.company_id = ?1 AND r.as_of = ?2 AND NOT EXISTS (SELECT 1 FROM transactions x "
    "WHERE x.company_id = r.company_id AND x.reverses_id = r.transaction_id) "
    "ORDER BY r.transaction_id LIMIT 1";

constexpr const char* kRecordItem =
    "INSERT INTO fx_revaluation_items (company_id, transaction_id, line_nr, as_of, account_id, relation_id, "
    "invoice_ref, currency, delta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";
constexpr const char* kAccountExists = "SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2";

using ItemKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string>;

struct Totals {
    Decimal foreign_debit, foreign_credit, base_debit, base_credit;
};

CoreError out_of_range() { return CoreError::validation("Amount out of range"); }

using storage::optional_text;

// A stored amount: an empty or unreadable text counts as 0.
Decimal stored_amount(const SQLite::Column& c) {
    if (c.isNull()) return Decimal{};
    const std::string text = c.getString();
    auto value = Decimal::parse(trim_unicode_space(text));
    return value ? *value : Decimal{};
}

Result<void> add_to(Decimal& total, const Decimal& amount) {
    auto sum = total.add(amount);
    if (!sum) return fail(out_of_range());
    total = *sum;
    return {};
}

Result<void> add_line(Totals& totals, const std::string& side, const Decimal& amount, const Decimal& base,
                      bool with_foreign) {
    if (side == "Debit") {
        if (with_foreign) {
            if (auto r = add_to(totals.foreign_debit, amount); !r) return r;
        }
        return add_to(totals.base_debit, base);
    }
    if (side == "Credit") {
        if (with_foreign) {
            if (auto r = add_to(totals.foreign_credit, amount); !r) return r;
        }
        return add_to(totals.base_credit, base);
    }
    return {};
}

bool is_payable(const std::string& account_id) { return account_id.size() >= 2 && account_id.starts_with("16"); }

Result<void> check_period(std::uint32_t period) {
    if (period == 0 || period > 12) return fail(CoreError::validation("error.invalid_period|period=" + std::to_string(period)));
    return {};
}

// The computation on one connection (a read connection for the preview, the writer
// inside the posting's write). Driver failures escape as exceptions to the caller's
// connection helper.
Result<std::vector<RevaluationItem>> compute_on(SQLite::Database& db, const std::string& company_id,
                                                const std::string& base, std::int32_t year, std::uint32_t period,
                                                const std::string& as_of) {
    std::map<ItemKey, Totals> items;
    {
        storage::CachedStatement q(db, kOpenItemLines);
        q->bind(1, company_id);
        q->bind(2, base);
        q->bind(3, year);
        q->bind(4, static_cast<std::int64_t>(period));
        while (q->executeStep()) {
            ItemKey key{q->getColumn(0).getString(), optional_text(q->getColumn(1)), optional_text(q->getColumn(2)),
                        q->getColumn(3).getString()};
            auto& totals = items[key];
            if (auto r = add_line(totals, q->getColumn(4).getString(), stored_amount(q->getColumn(5)),
                                  stored_amount(q->getColumn(6)), true);
                !r) {
                return std::unexpected(r.error());
            }
        }
    }
    {
        storage::CachedStatement q(db, kEarlierRevaluations);
        q->bind(1, company_id);
        q->bind(2, as_of);
        while (q->executeStep()) {
            ItemKey key{q->getColumn(0).getString(), optional_text(q->getColumn(1)), optional_text(q->getColumn(2)),
                        q->getColumn(3).getString()};
            const auto it = items.find(key);
            if (it == items.end()) continue;  // no foreign lines left in reach: nothing to value
            if (auto r = add_line(it->second, q->getColumn(4).getString(), Decimal{}, stored_amount(q->getColumn(5)),
                                  false);
                !r) {
                return std::unexpected(r.error());
            }
        }
    }

    static const Decimal kMinOpen = *Decimal::parse("0.005");
    // Values in the base currency are kept in its own decimals; the smallest step of them
    // is the least difference worth booking.
    const std::uint32_t decimals = journal::currency_decimals_on(db, base);
    const Decimal kMinDelta = *Decimal::from_parts(1, decimals, false);
    std::vector<RevaluationItem> out;
    for (const auto& [key, totals] : items) {
        const auto& [account_id, relation_id, invoice_ref, currency] = key;
        auto open_foreign = totals.foreign_debit.sub(totals.foreign_credit);
        auto open_base = totals.base_debit.sub(totals.base_credit);
        if (!open_foreign || !open_base) return fail(out_of_range());
        if (is_payable(account_id)) {
            *open_foreign = open_foreign->negated();
            *open_base = open_base->negated();
        }
        if (open_foreign->abs() < kMinOpen) continue;

        const auto rate = journal::conversion_rate_on(db, currency, base, as_of);
        if (!rate) continue;  // no usable rate: the item cannot be valued
        const auto converted = journal::convert_at_rate(*open_foreign, *rate, decimals);
        if (!converted) return fail(out_of_range());
        const Decimal current = *converted;
        const Decimal historical = open_base->round_dp(decimals, RoundingMode::HalfAwayFromZero);
        auto difference = current.sub(historical);
        if (!difference) return fail(out_of_range());
        const Decimal delta = difference->round_dp(decimals, RoundingMode::HalfAwayFromZero);
        if (delta.abs() < kMinDelta) continue;
        out.push_back(RevaluationItem{account_id, relation_id, invoice_ref, currency, *open_foreign, historical, current,
                                      delta});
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

Result<std::vector<RevaluationItem>> compute_revaluation(const AppState& state, const std::string& company_id,
                                                        std::int32_t year, std::uint32_t period,
                                                        const std::string& as_of) {
    if (auto valid = check_period(period); !valid) return std::unexpected(valid.error());
    const std::string base = storage::load_setting_or_default(*state.pool, company_id, "base_currency", "EUR");
    return storage::with_connection<std::vector<RevaluationItem>>(
        *state.pool, [&](SQLite::Database& db) { return compute_on(db, company_id, base, year, period, as_of); });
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
    const std::string base = storage::load_setting_or_default(pool, company_id, "base_currency", "EUR");
    const std::string gain_account = storage::load_setting_or_default(pool, company_id, "fx_gain_account", "80090");
    const std::string loss_account = storage::load_setting_or_default(pool, company_id, "fx_loss_account", "40090");
    const std::string journal_id = storage::load_setting_or_default(pool, company_id, "fx_journal_id", "MEMO");

    // One write: the once-per-date check, the computation, the booking, its item record
    // and the audit entry, so two applies at the same time cannot both book.
    return storage::with_transaction<RevaluationPosting>(pool, [&](SQLite::Database& db) -> Result<RevaluationPosting> {
        {
            storage::CachedStatement q(db, kPostedForDate);
            q->bind(1, company_id);
            q->bind(2, as_of_text);
            if (q->executeStep()) {
                return fail(CoreError::validation("error.revaluation.already_posted|transaction_id=" +
                                                  std::to_string(q->getColumn(0).getInt64())));
            }
        }
        auto items = compute_on(db, company_id, base, year, period, as_of_text);
        if (!items) return std::unexpected(items.error());
        RevaluationPosting posting;
        if (items->empty()) return posting;

        Transaction transaction;
        transaction.company_id = company_id;
        transaction.journal_id = journal_id;
        transaction.description = "Herwaardering vreemde valuta — periode " + std::to_string(period) + "/" +
                                  std::to_string(year);
        transaction.period_number = static_cast<std::uint8_t>(period);
        transaction.fiscal_year = year;
        transaction.date = *as_of_date;
        transaction.currency = base;

        bool uses_gain = false;
        bool uses_loss = false;
        std::int64_t line_nr = 1;
        for (const auto& item : *items) {
            const bool payable = is_payable(item.account_id);
            const bool up = item.delta.is_positive();
            // Receivable worth more or payable owing less: a gain; the other way round a loss.
            const bool gain = payable ? !up : up;
            (gain ? uses_gain : uses_loss) = true;
            const Decimal amount = item.delta.abs();
            auto& total = gain ? posting.total_gain : posting.total_loss;
            auto sum = total.add(amount);
            if (!sum) return fail(out_of_range());
            total = *sum;

            const DebitCredit item_side = (payable ? !up : up) ? DebitCredit::Debit : DebitCredit::Credit;
            const DebitCredit counter_side = item_side == DebitCredit::Debit ? DebitCredit::Credit : DebitCredit::Debit;
            const std::string description =
                "Koersverschil " + item.currency + " factuur " + item.invoice_ref.value_or("-");
            TransactionLine line;
            line.line_nr = line_nr;
            line.account_id = item.account_id;
            line.doc_ref = item.invoice_ref;
            line.effective_date = *as_of_date;
            line.description = description;
            line.amount = amount;
            line.debit_credit = item_side;
            line.relation_id = item.relation_id;
            line.invoice_ref = item.invoice_ref;
            line.base_amount = amount;
            TransactionLine counter = line;
            counter.line_nr = line_nr + 1;
            counter.account_id = gain ? gain_account : loss_account;
            counter.doc_ref.reset();
            counter.debit_credit = counter_side;
            transaction.lines.push_back(std::move(line));
            transaction.lines.push_back(std::move(counter));
            line_nr += 2;
        }

        if (!storage::company_row_exists(db, kJournalExists, company_id, journal_id)) {
            return fail(CoreError::validation("Journal '" + journal_id + "' for exchange differences does not exist"));
        }
        for (const auto& [used, account] : {std::pair{uses_gain, gain_account}, std::pair{uses_loss, loss_account}}) {
            if (used && !storage::company_row_exists(db, kAccountExists, company_id, account)) {
                return fail(CoreError::validation("Account '" + account + "' for exchange differences does not exist"));
            }
        }

        // Exempt from approval, so the gate sends no approver mail.
        std::vector<ApprovalNotice> no_mail;
        auto gated = journal::book_in(db, transaction, journal::BookingPath::Revaluation, no_mail);
        if (!gated) return std::unexpected(gated.error());
        const std::int64_t* booked = &gated->number;

        storage::CachedStatement record(db, kRecordItem);
        for (std::size_t i = 0; i < items->size(); ++i) {
            const auto& item = (*items)[i];
            record->reset();
            record->clearBindings();
            record->bind(1, company_id);
            record->bind(2, *booked);
            record->bind(3, static_cast<std::int64_t>(2 * i + 1));
            record->bind(4, as_of_text);
            record->bind(5, item.account_id);
            if (item.relation_id) record->bind(6, *item.relation_id);
            if (item.invoice_ref) record->bind(7, *item.invoice_ref);
            record->bind(8, item.currency);
            record->bind(9, item.delta.to_string());
            record->exec();
        }

        posting.transaction_id = *booked;
        posting.count = static_cast<std::int64_t>(items->size());
        const std::string details = "as_of=" + as_of_text + " period=" + std::to_string(period) + "/" +
                                    std::to_string(year) + " count=" + std::to_string(posting.count) +
                                    " total_gain=" + posting.total_gain.to_string() +
                                    " total_loss=" + posting.total_loss.to_string();
        if (auto audited = append_audit_entry_on(db, company_id, user_id, "revaluation", "transaction",
                                                 std::to_string(*booked), details);
            !audited) {
            return std::unexpected(audited.error());
        }
        return posting;
    });
}

}  // namespace vorandel::api::currency
