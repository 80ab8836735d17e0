// The VAT rate consistency check: the booking's effective VAT rate for a relation
// against the rate the company charged that relation over the past half year.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdlib>
#include <set>

#include "check_support.hpp"
#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/checks/check_queries.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {
namespace {

constexpr const char* kVatAccounts =
    "SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id IS NOT NULL";
constexpr const char* kRevenueAccounts =
    "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss'";
// The texts of a one-column query; a failing query counts as an empty set.
std::set<std::string> account_set(const CheckContext& ctx, const char* sql) {
    auto rows = storage::with_read<std::set<std::string>>(
        ctx.pool, [&](SQLite::Database& db) -> Result<std::set<std::string>> {
            storage::CachedStatement q(db, sql);
            q->bind(1, ctx.company_id);
            std::set<std::string> out;
            while (q->executeStep()) {
                const SQLite::Column c = q->getColumn(0);
                if (c.getType() != SQLITE_NULL) out.insert(c.getString());
            }
            return out;
        });
    return rows ? std::move(*rows) : std::set<std::string>{};
}

struct Totals {
    Decimal vat;
    Decimal revenue;
};

// Adds `amount` to `sum`; a sum that would overflow leaves out that amount.
void add_to(Decimal& sum, const Decimal& amount) {
    if (auto next = sum.add(amount)) sum = *next;
}

// VAT ÷ revenue × 100 rounded to whole percent; nullopt when it cannot be computed.
std::optional<std::int64_t> whole_percent(const Totals& t, RoundingMode mode) {
    auto share = t.vat.div(t.revenue);
    if (!share) return std::nullopt;
    auto pct = share->mul(Decimal::from_int(100));
    if (!pct) return std::nullopt;
    auto whole = pct->round_dp(0, mode).to_int64_truncated();
    if (!whole) return std::nullopt;
    return *whole;
}

std::int64_t history_count(const CheckContext& ctx, const std::string& from, const std::string& to,
                           const std::string& relation) {
    auto count = storage::with_read<std::int64_t>(ctx.pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        storage::CachedStatement q(db, checks::queries::kVatHistoryCount);
        q->bind(1, ctx.company_id);
        q->bind(2, from);
        q->bind(3, to);
        q->bind(4, relation);
        return q->executeStep() ? q->getColumn(0).getInt64() : 0;
    });
    return count ? *count : 0;
}

std::optional<Totals> history_totals(const CheckContext& ctx, const std::string& from, const std::string& to,
                                     const std::string& relation) {
    auto totals = storage::with_read<Totals>(ctx.pool, [&](SQLite::Database& db) -> Result<Totals> {
        storage::CachedStatement q(db, checks::queries::kVatHistoryLines);
        q->bind(1, ctx.company_id);
        q->bind(2, from);
        q->bind(3, to);
        q->bind(4, relation);
        Totals t;
        while (q->executeStep()) {
            const SQLite::Column amount = q->getColumn(0);
            const int kind = q->getColumn(1).getInt();
            if (kind == 0 || amount.getType() == SQLITE_NULL || amount.getType() == SQLITE_BLOB) continue;
            // A stored amount that is not a decimal counts as zero.
            const auto value = Decimal::parse(amount.getString());
            if (!value) continue;
            add_to(kind == 1 ? t.vat : t.revenue, *value);
        }
        return t;
    });
    if (!totals) return std::nullopt;
    return *totals;
}

}  // namespace

std::string_view VatRateConsistencyCheck::id() const { return "vat_rate_consistency"; }

std::vector<BookingWarning> VatRateConsistencyCheck::run(const CheckContext& ctx) const {
    std::vector<BookingWarning> findings;
    const std::string* relation = nullptr;
    for (const auto& line : ctx.transaction.lines) {
        if (line.relation_id) {
            relation = &*line.relation_id;
            break;
        }
    }
    if (relation == nullptr || relation->empty()) return findings;

    const auto vat_accounts = account_set(ctx, kVatAccounts);
    const auto revenue_accounts = account_set(ctx, kRevenueAccounts);
    Totals current;
    for (const auto& line : ctx.transaction.lines) {
        if (line.debit_credit != DebitCredit::Credit) continue;
        if (vat_accounts.contains(line.account_id)) {
            add_to(current.vat, line.amount);
        } else if (revenue_accounts.contains(line.account_id)) {
            add_to(current.revenue, line.amount);
        }
    }
    if (current.revenue.is_zero()) return findings;
    const auto current_pct = whole_percent(current, RoundingMode::HalfEven);
    if (!current_pct) return findings;

    const std::string from = checks::shifted_date(ctx.transaction.date, -180);
    const std::string to = checks::shifted_date(ctx.transaction.date, -1);
    const std::int64_t count = history_count(ctx, from, to, *relation);
    if (count < 3) return findings;
    const auto history = history_totals(ctx, from, to, *relation);
    if (!history || !history->revenue.is_positive()) return findings;
    const auto history_pct = whole_percent(*history, RoundingMode::HalfAwayFromZero);
    if (!history_pct) return findings;

    // In decimals, so that no pair of percentages can overflow the difference.
    const auto diff = Decimal::from_int(*current_pct).sub(Decimal::from_int(*history_pct));
    if (!diff || diff->abs() < Decimal::from_int(5)) return findings;
    BookingWarning w;
    w.check_name = std::string(id());
    w.severity = Severity::Warning;
    w.message_key = "check.vat_rate_consistency.diff";
    w.params["relation_id"] = *relation;
    w.params["current_pct"] = *current_pct;
    w.params["history_pct"] = *history_pct;
    w.params["history_txs"] = count;
    return {std::move(w)};
}

}  // namespace vorandel::api
