// The VAT rate consistency check: the booking's effective VAT rate for a relation
// against the rate the company charged that relation over the past half year.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdlib>
#include <set>
#include <unordered_set>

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

// The relation's bookings in the window and its credit lines' totals, read in one pass.
struct History {
    std::int64_t bookings = 0;
    Totals totals;
};

std::optional<History> read_history(const CheckContext& ctx, const std::string& from, const std::string& to,
                                    const std::string& relation) {
    auto history = storage::with_read<History>(ctx.pool, [&](SQLite::Database& db) -> Result<History> {
        storage::CachedStatement q(db, checks::queries::kVatHistory);
        q->bind(1, ctx.company_id);
        q->bind(2, from);
        q->bind(3, to);
        q->bind(4, relation);
        History h;
        std::unordered_set<std::int64_t> bookings;
        while (q->executeStep()) {
            bookings.insert(q->getColumn(0).getInt64());
            if (q->getColumn(1).getString() != "Credit") continue;
            const SQLite::Column amount = q->getColumn(2);
            const int kind = q->getColumn(3).getInt();
            if (kind == 0 || amount.getType() == SQLITE_NULL || amount.getType() == SQLITE_BLOB) continue;
            // A stored amount that is not a decimal counts as zero.
            const auto value = Decimal::parse(amount.getString());
            if (!value) continue;
            add_to(kind == 1 ? h.totals.vat : h.totals.revenue, *value);
        }
        h.bookings = static_cast<std::int64_t>(bookings.size());
        return h;
    });
    if (!history) return std::nullopt;
    return *history;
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
    const auto history = read_history(ctx, from, to, *relation);
    if (!history || history->bookings < 3 || !history->totals.revenue.is_positive()) return findings;
    const std::int64_t count = history->bookings;
    const auto history_pct = whole_percent(history->totals, RoundingMode::HalfAwayFromZero);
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
