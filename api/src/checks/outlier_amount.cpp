// The outlier amount check: a line ten times above or below what the company usually
// books for the same relation on the same account and side (a misplaced decimal point).

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "check_support.hpp"
#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/checks/check_queries.hpp"
#include "vorandel/api/checks/check_rules.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {

namespace checks {

std::optional<OutlierBaseline> outlier_baseline(const std::vector<std::string>& history) {
    if (history.size() < 5) return std::nullopt;
    std::vector<Decimal> amounts;
    amounts.reserve(history.size());
    for (const auto& text : history) {
        auto parsed = Decimal::parse(text);
        if (parsed && !parsed->is_zero()) amounts.push_back(*parsed);
    }
    if (amounts.size() < 5) return std::nullopt;
    // Stable: equal amounts written with different decimals keep the order they were read
    // in (oldest first), so which text gives the median's decimals is fixed.
    std::stable_sort(amounts.begin(), amounts.end());
    OutlierBaseline baseline;
    baseline.median = amounts[amounts.size() / 2];
    baseline.samples = amounts.size();
    const auto ten_medians = Decimal::from_int(10).mul(baseline.median);
    if (!ten_medians) return std::nullopt;
    baseline.ten_medians = *ten_medians;
    return baseline;
}

std::optional<OutlierVerdict> judge_outlier(const Decimal& amount, const OutlierBaseline& baseline) {
    const Decimal ten = Decimal::from_int(10);
    OutlierVerdict verdict;
    verdict.median = baseline.median;
    verdict.samples = baseline.samples;
    if (amount >= baseline.ten_medians) {
        auto shifted = amount.div(ten);
        if (!shifted) return std::nullopt;
        verdict.too_high = true;
        verdict.suggested = shifted->round_dp(2, RoundingMode::HalfEven);
        return verdict;
    }
    const auto ten_amounts = ten.mul(amount);
    if (!ten_amounts || *ten_amounts > baseline.median) return std::nullopt;
    verdict.too_high = false;
    verdict.suggested = ten_amounts->round_dp(2, RoundingMode::HalfEven);
    return verdict;
}

std::optional<OutlierVerdict> judge_outlier(const Decimal& amount, const std::vector<std::string>& history) {
    const auto baseline = outlier_baseline(history);
    if (!baseline) return std::nullopt;
    return judge_outlier(amount, *baseline);
}

}  // namespace checks

namespace {

// The account, relation and side of a line: what its history is read by. The texts are
// borrowed from the booking's lines.
using HistoryKey = std::tuple<std::string_view, std::string_view, DebitCredit>;

// The stored amounts of the line's account, relation and side in the window; a failing
// query counts as no history.
std::vector<std::string> history_of(const CheckContext& ctx, const std::string& from, const std::string& to,
                                    const TransactionLine& line) {
    auto rows = storage::with_read<std::vector<std::string>>(
        ctx.pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
            storage::CachedStatement q(db, checks::queries::kOutlierHistory);
            q->bind(1, ctx.company_id);
            q->bind(2, from);
            q->bind(3, to);
            q->bind(4, line.account_id);
            q->bind(5, *line.relation_id);
            q->bind(6, line.debit_credit == DebitCredit::Debit ? "Debit" : "Credit");
            std::vector<std::string> out;
            while (q->executeStep()) {
                const SQLite::Column c = q->getColumn(0);
                // A NULL or binary amount is no decimal: it is left out like other unreadable texts.
                out.push_back(c.getType() == SQLITE_NULL || c.getType() == SQLITE_BLOB ? std::string() : c.getString());
            }
            return out;
        });
    return rows ? std::move(*rows) : std::vector<std::string>{};
}

}  // namespace

std::string_view OutlierAmountCheck::id() const { return "outlier_amount"; }

std::vector<BookingWarning> OutlierAmountCheck::run(const CheckContext& ctx) const {
    std::vector<BookingWarning> findings;
    const std::string from = checks::shifted_date(ctx.transaction.date, -365);
    const std::string to = checks::shifted_date(ctx.transaction.date, -1);
    // Lines of one account, relation and side share their history: it is read, and its
    // median taken, at the first of them, whatever the number of lines.
    std::map<HistoryKey, std::optional<checks::OutlierBaseline>> baselines;
    for (const auto& line : ctx.transaction.lines) {
        if (!line.relation_id || line.relation_id->empty() || line.amount.is_zero()) continue;
        const HistoryKey key{line.account_id, *line.relation_id, line.debit_credit};
        auto known = baselines.find(key);
        if (known == baselines.end()) {
            known = baselines.emplace(key, checks::outlier_baseline(history_of(ctx, from, to, line))).first;
        }
        if (!known->second) continue;
        const auto verdict = checks::judge_outlier(line.amount, *known->second);
        if (!verdict) continue;
        BookingWarning w;
        w.check_name = std::string(id());
        w.severity = Severity::Warning;
        w.message_key = verdict->too_high ? "check.outlier_amount.too_high" : "check.outlier_amount.too_low";
        w.params["account_id"] = line.account_id;
        w.params["relation_id"] = *line.relation_id;
        w.params["amount"] = line.amount.to_string();
        w.params["median"] = verdict->median.to_string();
        w.params["samples"] = verdict->samples;
        w.params["suggested_amount"] = verdict->suggested.to_string();
        findings.push_back(std::move(w));
    }
    return findings;
}

}  // namespace vorandel::api
