// Budgets: the grid of monthly cells, its variance against posted figures and the copy
// between years.

#include "vorandel/api/budgets/budgets.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api::budgets {
namespace {

// Stores budget amounts per company, year, account and month, and compares them with what was
// posted. Writes run in a transaction, so an error part way through a batch or a copy leaves the
// stored cells as they were. Amounts are kept as text: parse_budget_amount guards what comes in,
// and stored_amount reads it back leniently. build_budget_variance joins cells and posted lines
// into a table of twelve months per account, and collect_budget_overruns adds up its first months
// to find the accounts at or over a threshold.
constexpr const char* kUpsert =
    "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount, note, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) ON CONFLICT (company_id, fiscal_year, account_id, month) "
    "DO UPDATE SET amount = excluded.amount, note = excluded.note, updated_at = datetime('now')";

constexpr const char* kDeleteCell =
    "DELETE FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2 AND account_id = ?3 AND month = ?4";

// Checks nothing itself: callers must have validated the month and the amount. The amount is
// stored as the text received, not in a normalised form.
void run_upsert(SQLite::Database& db, const std::string& company, std::int32_t year, const BudgetCell& cell) {
    SQLite::Statement q(db, kUpsert);
    q.bind(1, company);
    q.bind(2, year);
    q.bind(3, cell.account_id);
    q.bind(4, static_cast<int>(cell.month));
    q.bind(5, cell.amount);
    if (cell.note) {
        q.bind(6, *cell.note);
    } else {
        // Binds NULL, so updating an existing cell without a note erases the note it had.
        q.bind(6);
    }
    q.exec();
}

// A stored amount; text that does not read counts as zero and is logged.
Decimal stored_amount(std::string_view text, std::string_view what) {
    const auto trimmed = trim_unicode_space(text);
    // A blank amount is zero without a warning; only text that fails to parse is logged.
    if (trimmed.empty()) return Decimal();
    auto parsed = Decimal::parse(trimmed);
    if (!parsed) {
        spdlog::warn("unreadable {} amount '{}' counted as 0", what, text);
        return Decimal();
    }
    return *parsed;
}

// Turns an arithmetic failure into a validation error, so that callers can hand it straight back
// as their own result.
Result<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return fail(CoreError::validation("amount out of range: " + value.error().message));
    return *value;
}

// An exclusive bound, shared by typed amounts and copied ones: 999999999999999.99 passes,
// 1000000000000000 does not.
Decimal ten_to_the_15th() { return Decimal::from_int(1'000'000'000'000'000); }

}  // namespace

// The gate for both the single and the bulk write. The size test uses the absolute value, so -500
// is accepted and -1000000000000000 is refused.
Result<Decimal> parse_budget_amount(std::string_view text) {
    auto parsed = Decimal::parse_exact(text);
    if (!parsed) return fail(CoreError::validation("invalid amount: " + parsed.error().message));
    // Bounded like every money input, so that sums of stored cells cannot overflow.
    if (parsed->abs() >= ten_to_the_15th()) {
        return fail(CoreError::validation("invalid amount: the amount must be below 1000000000000000 in size"));
    }
    return *parsed;
}

// Returns the amounts as stored text without parsing them, so a cell that does not read as a
// number is still listed as it stands.
Result<std::vector<BudgetCell>> list_budgets(storage::Pool& pool, const std::string& company, std::int32_t year) {
    return storage::with_connection<std::vector<BudgetCell>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<BudgetCell>> {
            SQLite::Statement q(db,
                                "SELECT account_id, month, amount, note FROM budgets WHERE company_id = ?1 AND "
                                "fiscal_year = ?2 ORDER BY account_id, month");
            q.bind(1, company);
            q.bind(2, year);
            std::vector<BudgetCell> out;
            while (q.executeStep()) {
                BudgetCell c;
                c.account_id = q.getColumn(0).getString();
                c.month = static_cast<std::uint8_t>(q.getColumn(1).getInt());
                c.amount = q.getColumn(2).getString();
                // A NULL note stays unset, which keeps it distinct from a note that is an empty
                // string.
                if (!q.getColumn(3).isNull()) c.note = q.getColumn(3).getString();
                out.push_back(std::move(c));
            }
            return out;
        });
}

Result<void> upsert_budget(storage::Pool& pool, const std::string& company, std::int32_t year,
                           const BudgetCell& cell) {
    // Both checks come before the transaction, so a refused cell never opens a write.
    if (cell.month == 0 || cell.month > 12) {
        return fail(CoreError::validation("error.invalid_month|month=" + std::to_string(cell.month)));
    }
    if (auto amount = parse_budget_amount(cell.amount); !amount) return std::unexpected(amount.error());
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        run_upsert(db, company, year, cell);
        return {};
    });
}

// Applies a batch of cells as a whole. The result counts only the cells written: of twelve valid
// cells with three blank amounts, three are deleted and the answer is 9.
Result<std::uint32_t> bulk_upsert_budgets(storage::Pool& pool, const std::string& company, std::int32_t year,
                                          const std::vector<BudgetCell>& cells) {
    return storage::with_transaction<std::uint32_t>(pool, [&](SQLite::Database& db) -> Result<std::uint32_t> {
        std::uint32_t count = 0;
        for (const auto& cell : cells) {
            // A bad month is passed over silently here, where upsert_budget refuses it. The amount
            // of such a cell is not checked either.
            if (cell.month == 0 || cell.month > 12) continue;
            // A blank amount means the cell was emptied, so its row is deleted instead of being
            // stored as zero. This must precede the parse, which is meant for amounts to be
            // written.
            if (trim_unicode_space(cell.amount).empty()) {
                SQLite::Statement q(db, kDeleteCell);
                q.bind(1, company);
                q.bind(2, year);
                q.bind(3, cell.account_id);
                q.bind(4, static_cast<int>(cell.month));
                q.exec();
                continue;
            }
            // One invalid amount fails the whole batch, and the cells already written or deleted
            // before it are restored.
            if (auto amount = parse_budget_amount(cell.amount); !amount) return std::unexpected(amount.error());
            run_upsert(db, company, year, cell);
            ++count;
        }
        return count;
    });
}

// Removing a cell that does not exist succeeds. The month is not range-checked, as a month without
// rows simply matches nothing.
Result<void> delete_budget(storage::Pool& pool, const std::string& company, std::int32_t year,
                           const std::string& account_id, std::uint8_t month) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, kDeleteCell);
        q.bind(1, company);
        q.bind(2, year);
        q.bind(3, account_id);
        q.bind(4, static_cast<int>(month));
        q.exec();
        return {};
    });
}

// Gathers budgets, posted amounts and descriptions in one read, then computes without the
// connection. An account appears when it has a budget cell or a posted line in the year, with
// zeros for the side it lacks. Variance is budget minus actual, so a budget of 1000 against 1200
// posted gives -200.
Result<std::vector<AccountVariance>> build_budget_variance(storage::Pool& pool, const std::string& company,
                                                           std::int32_t year,
                                                           const std::optional<std::string>& account_id) {
    using Months = std::array<Decimal, 12>;
    std::unordered_map<std::string, Months> budgets;
    std::unordered_map<std::string, Months> actuals;
    std::unordered_map<std::string, std::string> descriptions;

    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        std::string budget_sql = "SELECT account_id, month, amount FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2";
        // The third parameter exists only when an account is given, so its bind below must stay
        // under the same condition; binding an index the statement lacks throws.
        if (account_id) budget_sql += " AND account_id = ?3";
        SQLite::Statement b(db, budget_sql);
        b.bind(1, company);
        b.bind(2, year);
        if (account_id) b.bind(3, *account_id);
        while (b.executeStep()) {
            // Read as a 64-bit number, so that a stray month is seen and skipped below instead of
            // wrapping into the valid range.
            const auto month = b.getColumn(1).getInt64();
            const Decimal amount = stored_amount(b.getColumn(2).getString(), "budget");
            if (month < 1 || month > 12) continue;
            // Plain assignment is enough, because the upsert's conflict key allows one row per
            // account and month. The first access to an account creates twelve zero months.
            budgets[b.getColumn(0).getString()][static_cast<std::size_t>(month - 1)] = amount;
        }

        // Only posted lines in periods 1 to 12 count, with the base amount preferred over the
        // line's own amount. The inner join on ledger_accounts drops lines whose account the
        // company does not have.
        std::string actual_sql =
            "SELECT tl.account_id, t.period_number, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
            "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = "
            "tl.transaction_id JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
            "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND t.period_number BETWEEN 1 AND "
            "12";
        if (account_id) actual_sql += " AND tl.account_id = ?3";
        SQLite::Statement a(db, actual_sql);
        a.bind(1, company);
        a.bind(2, year);
        if (account_id) a.bind(3, *account_id);
        while (a.executeStep()) {
            const std::string account = a.getColumn(0).getString();
            const auto period = a.getColumn(1).getInt64();
            const std::string side = a.getColumn(2).getString();
            const Decimal amount = stored_amount(a.getColumn(3).getString(), "booking line");
            // Accounts of the 8-series (revenue) count credit as positive, all others debit.
            const bool credit_natured = account.starts_with('8');
            // A credit of 500 on account 8000 gives +500, and so does a debit of 500 on 4000; a
            // credit of 50 on 4000 gives -50. Any other side leaves the amount at zero.
            Decimal signed_amount;
            if (side == "Debit") {
                signed_amount = credit_natured ? amount.negated() : amount;
            } else if (side == "Credit") {
                signed_amount = credit_natured ? amount : amount.negated();
            }
            // The query already limits the period; this check keeps the array index below within
            // bounds.
            if (period < 1 || period > 12) continue;
            auto& slot = actuals[account][static_cast<std::size_t>(period - 1)];
            auto sum = slot.add(signed_amount);
            if (!sum) return fail(CoreError::validation("amount out of range: " + sum.error().message));
            slot = *sum;
        }

        // Loads the descriptions of all the company's accounts, also when the variance is asked
        // for one account.
        SQLite::Statement d(db, "SELECT id, description FROM ledger_accounts WHERE company_id = ?1");
        d.bind(1, company);
        while (d.executeStep()) descriptions[d.getColumn(0).getString()] = d.getColumn(1).getString();
        return {};
    });
    if (!read) return std::unexpected(read.error());

    // The set merges both sides without duplicates and sorts by account id, which the unordered
    // maps do not. collect_budget_overruns relies on this order for ties.
    std::set<std::string> accounts;
    for (const auto& [id, _] : budgets) accounts.insert(id);
    for (const auto& [id, _] : actuals) accounts.insert(id);

    std::vector<AccountVariance> items;
    // Stands in for the side an account lacks. The loop holds references to it, so it must outlive
    // them.
    const Months zeros{};
    for (const auto& id : accounts) {
        const auto b = budgets.find(id);
        const auto a = actuals.find(id);
        const Months& bm = b == budgets.end() ? zeros : b->second;
        const Months& am = a == actuals.end() ? zeros : a->second;
        AccountVariance item;
        item.account_id = id;
        const auto desc = descriptions.find(id);
        item.description = desc == descriptions.end() ? std::string() : desc->second;
        for (std::size_t m = 0; m < 12; ++m) {
            // Each result is tested before it is stored, since one overflowing month fails the
            // whole table instead of leaving a wrong total.
            auto budget_total = checked(item.budget_total.add(bm[m]));
            auto actual_total = checked(item.actual_total.add(am[m]));
            auto variance = checked(bm[m].sub(am[m]));
            if (!budget_total) return std::unexpected(budget_total.error());
            if (!actual_total) return std::unexpected(actual_total.error());
            if (!variance) return std::unexpected(variance.error());
            item.budget_total = *budget_total;
            item.actual_total = *actual_total;
            item.months[m] = MonthVariance{static_cast<std::uint8_t>(m + 1), bm[m], am[m], *variance};
        }
        auto variance_total = checked(item.budget_total.sub(item.actual_total));
        if (!variance_total) return std::unexpected(variance_total.error());
        item.variance_total = *variance_total;
        items.push_back(std::move(item));
    }
    return items;
}

// Adds up months 1 through the given one per account. With 100 budgeted in each of three months
// and 350 posted, the figure is 350 * 100 / 300, shown as 116.7, which passes a threshold of 100.
// Accounts come back with the highest percentage first.
Result<std::vector<BudgetOverrun>> collect_budget_overruns(storage::Pool& pool, const std::string& company,
                                                           std::int32_t year, std::uint8_t month,
                                                           const Decimal& threshold_pct) {
    // Month 0 is treated as 1 and anything above 12 as 12, which keeps the month index inside the
    // table.
    const std::size_t through = std::clamp<std::size_t>(month, 1, 12);
    auto table = build_budget_variance(pool, company, year, std::nullopt);
    if (!table) return std::unexpected(table.error());
    std::vector<BudgetOverrun> out;
    const Decimal hundred = Decimal::from_int(100);
    for (const auto& item : *table) {
        Decimal budget;
        Decimal actual;
        for (std::size_t m = 0; m < through; ++m) {
            auto b = checked(budget.add(item.months[m].budget));
            auto a = checked(actual.add(item.months[m].actual));
            if (!b) return std::unexpected(b.error());
            if (!a) return std::unexpected(a.error());
            budget = *b;
            actual = *a;
        }
        // A percentage needs a positive budget, and this also prevents a division by zero.
        // Spending on an account without a budget is therefore not reported.
        if (!budget.is_positive()) continue;
        // Multiplying before dividing keeps the rounding of an inexact quotient from being
        // magnified a hundredfold.
        auto scaled = checked(actual.mul(hundred));
        if (!scaled) return std::unexpected(scaled.error());
        auto pct = checked(scaled->div(budget));
        if (!pct) return std::unexpected(pct.error());
        // The comparison uses the unrounded percentage: with a threshold of 100, 99.96 is left out
        // although it would display as 100.0, while exactly 100 is included.
        if (*pct < threshold_pct) continue;
        out.push_back(BudgetOverrun{item.account_id, item.description, budget.round_dp(2), actual.round_dp(2),
                                    pct->round_dp(1)});
    }
    // Sorts on the percentage rounded to one decimal; accounts that tie there keep their account
    // id order.
    std::stable_sort(out.begin(), out.end(),
                     [](const BudgetOverrun& x, const BudgetOverrun& y) { return x.pct_used > y.pct_used; });
    return out;
}

// Copies a year's cells with their notes, each amount times the multiplier. A single amount out of
// range fails the copy and undoes everything, including the clearing of the target year.
Result<CopyOutcome> copy_budgets(storage::Pool& pool, const std::string& company, std::int32_t source_year,
                                 std::int32_t target_year, const Decimal& multiplier, bool overwrite) {
    return storage::with_transaction<CopyOutcome>(pool, [&](SQLite::Database& db) -> Result<CopyOutcome> {
        // Empties the whole target year, so cells there without a counterpart in the source year
        // disappear as well.
        if (overwrite) {
            SQLite::Statement del(db, "DELETE FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2");
            del.bind(1, company);
            del.bind(2, target_year);
            del.exec();
        }
        SQLite::Statement src(db,
                              "SELECT account_id, month, amount, note FROM budgets WHERE company_id = ?1 AND "
                              "fiscal_year = ?2");
        src.bind(1, company);
        src.bind(2, source_year);
        // All source rows are collected before the first insert, so the query does not walk the
        // table while rows are being added to it.
        std::vector<BudgetCell> rows;
        while (src.executeStep()) {
            BudgetCell c;
            c.account_id = src.getColumn(0).getString();
            c.month = static_cast<std::uint8_t>(src.getColumn(1).getInt());
            c.amount = src.getColumn(2).getString();
            if (!src.getColumn(3).isNull()) c.note = src.getColumn(3).getString();
            rows.push_back(std::move(c));
        }
        CopyOutcome outcome;
        outcome.source_count = rows.size();
        // Without overwrite, a cell already present in the target year keeps its amount and note,
        // and the source cell is dropped.
        const std::string verb = overwrite ? "INSERT OR REPLACE" : "INSERT OR IGNORE";
        SQLite::Statement ins(db, verb +
                                      " INTO budgets (company_id, fiscal_year, account_id, month, amount, note, "
                                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))");
        for (const auto& row : rows) {
            // A source amount that does not read is copied as zero times the multiplier, with a
            // warning in the log.
            const Decimal amount = stored_amount(row.amount, "budget");
            auto product = amount.mul(multiplier);
            // The product must be exact before it is rounded: a reduced scale means digits were lost.
            if (!product || product->scale() < std::min<std::uint32_t>(amount.scale() + multiplier.scale(), 2)) {
                return fail(CoreError::validation("amount out of range: " + row.account_id + " month " +
                                                  std::to_string(row.month)));
            }
            // Copies are stored in cents: 99.99 times 1.05 is 104.9895 and becomes 104.99.
            Decimal scaled = product->round_dp(2);
            // The bound is tested again because the multiplier can lift an amount past it that was
            // within it in the source year.
            if (scaled.abs() >= ten_to_the_15th()) {
                return fail(CoreError::validation("amount out of range: " + row.account_id + " month " +
                                                  std::to_string(row.month)));
            }
            // The one prepared insert serves every row; it must be reset before it accepts new
            // values.
            ins.reset();
            ins.clearBindings();
            ins.bind(1, company);
            ins.bind(2, target_year);
            ins.bind(3, row.account_id);
            ins.bind(4, static_cast<int>(row.month));
            ins.bind(5, scaled.to_string());
            if (row.note) {
                ins.bind(6, *row.note);
            } else {
                ins.bind(6);
            }
            // The insert reports zero changed rows when an existing cell made it skip, so copied
            // can be lower than source_count.
            if (ins.exec() != 0) ++outcome.copied;
        }
        return outcome;
    });
}

}  // namespace vorandel::api::budgets
