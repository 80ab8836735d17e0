// The turnover-tax return worksheet: one grouped statement over the range's lines, and
// the margin sales of the range.

#include "vorandel/api/vat/worksheet.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <unordered_map>

#include "vorandel/api/margin/margin.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/api/vat/kor.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::vat {
namespace {

// Signed totals per account: debit positive, credit negative.
using AccountTotals = std::unordered_map<std::string, Decimal>;

// One group of lines can count in several of these maps. all_lines also holds the settlement
// bookings, which the rc and afdracht boxes need; the other three leave them out.
struct RangeTotals {
    AccountTotals all_lines;
    AccountTotals non_settlement;
    // Non-settlement lines outside the margin sales, whose revenue lines carry the sale
    // price in place of the margin: the totals of the revenue boxes.
    AccountTotals revenue;
    // Non-settlement lines of the days the small-business scheme covered: box 5d.
    AccountTotals kor_covered;
};

// An account not seen before starts at zero through operator[]. A sum out of range is returned as
// an error and the earlier total stays.
Result<void> add_to(AccountTotals& totals, const std::string& account, const Decimal& amount) {
    auto sum = totals[account].add(amount);
    if (!sum) return fail(CoreError::storage("VAT worksheet total out of range: " + sum.error().message));
    totals[account] = *sum;
    return {};
}

// The accounts of a rubriek (none when it is not mapped).
const std::vector<std::string>& rubriek_accounts(const BoxMapping& mapping, const std::string& rubriek) {
    // The function returns a reference, so the empty list must live on after the call.
    static const std::vector<std::string> none;
    const auto found = mapping.find(rubriek);
    return found == mapping.end() ? none : found->second;
}

// Reads the posted lines of the range in one grouped statement and spreads each group over the
// four maps. Only accounts found in the mapping are read.
Result<RangeTotals> load_range_totals(storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
                                      std::int64_t from_period, std::int64_t to_period, const BoxMapping& mapping,
                                      const std::vector<KorSpell>& kor) {
    RangeTotals out;
    const std::vector<std::string> settlement = settlement_accounts(mapping);
    const std::vector<std::string> mapped = mapped_accounts(mapping);
    // The day of a line on a box-5d account, to be held against the scheme's stretches.
    const std::vector<std::string> kor_accounts =
        kor.empty() ? std::vector<std::string>{} : rubriek_accounts(mapping, "r5d_kor");
    // Without mapped accounts there is nothing to select; the empty maps make each box zero.
    if (mapped.empty()) return out;
    // ?1..?4 fixed, then the settlement accounts, the mapped accounts, the box-5d accounts.
    const std::size_t first_mapped = 5 + settlement.size();
    // The blocks follow each other without gaps. With 2 settlement accounts, 10 mapped and 1 for
    // box 5d, they take ?5 to ?6, ?7 to ?16 and ?17.
    const std::size_t first_kor = first_mapped + mapped.size();
    // Settlement is a trait of the whole transaction: one line on a settlement account marks all
    // its lines. Otherwise a booking that moves the VAT due to the settlement account would empty
    // the VAT boxes it clears.
    const std::string settled_expr =
        settlement.empty()
            ? std::string("0")
            : "EXISTS (SELECT 1 FROM transaction_lines x WHERE x.company_id = l.company_id AND x.transaction_id = "
              "l.transaction_id AND x.account_id IN (" +
                  perf::join_placeholders(perf::build_placeholder_list(5, first_mapped)) + "))";
    // Only lines on box-5d accounts get their day. The others have NULL, so grouping by kor_day
    // does not split them into a group for each day.
    const std::string kor_day_expr =
        kor_accounts.empty()
            ? std::string("NULL")
            : "CASE WHEN l.account_id IN (" +
                  perf::join_placeholders(perf::build_placeholder_list(first_kor, first_kor + kor_accounts.size())) +
                  ") THEN t.date END";
    // The amount in base currency is taken where there is one, else the line's own amount.
    // decimal_sum gives text that Decimal::parse reads below, whereas SQLite's SUM adds fractions
    // in floating point.
    const std::string sql =
        "SELECT l.account_id AS acc, l.debit_credit AS dc, " + settled_expr + " AS settled, " +
        margin::margin_sale_condition("l", "t") + " AS margin_sale, " + kor_day_expr +
        " AS kor_day, decimal_sum(COALESCE(l.base_amount, l.amount)) AS amt FROM transaction_lines l "
        "JOIN transactions t ON t.company_id = l.company_id AND t.id = l.transaction_id "
        "WHERE l.company_id = ?1 AND t.fiscal_year = ?2 AND t.period_number BETWEEN ?3 AND ?4 AND t.is_posted = 1 "
        "AND l.account_id IN (" +
        perf::join_placeholders(perf::build_placeholder_list(first_mapped, first_kor)) +
        ") GROUP BY acc, dc, settled, margin_sale, kor_day";

    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db, sql);
        q->bind(1, company_id);
        q->bind(2, fiscal_year);
        q->bind(3, from_period);
        q->bind(4, to_period);
        // The order of these three loops must match the placeholder blocks above. An account that
        // is both mapped and on box 5d is bound once in each block.
        int index = 5;
        for (const auto& account : settlement) q->bind(index++, account);
        for (const auto& account : mapped) q->bind(index++, account);
        for (const auto& account : kor_accounts) q->bind(index++, account);
        while (q->executeStep()) {
            const std::string account = q->getColumn(0).getString();
            const std::string side = q->getColumn(1).getString();
            const bool settled = q->getColumn(2).getInt64() != 0;
            const bool margin_sale = q->getColumn(3).getInt64() != 0;
            // A NULL day belongs to an account outside box 5d and so never counts as covered.
            const bool in_scheme = !q->getColumn(4).isNull() && kor_covers(kor, q->getColumn(4).getString());
            auto amount = Decimal::parse(q->getColumn(5).getString());
            if (!amount) return fail(CoreError::storage("VAT worksheet total is not a decimal"));
            // Debit adds and any other side subtracts, so the debit and credit groups of one
            // account net out in the maps.
            const Decimal signed_amount = side == "Debit" ? *amount : amount->negated();
            // Each pair holds a map and whether this group belongs in it. A settled group reaches
            // only all_lines; a margin sale that is not settled reaches all_lines and
            // non_settlement but not revenue.
            for (auto [totals, counts] : {std::pair{&out.all_lines, true}, std::pair{&out.non_settlement, !settled},
                                          std::pair{&out.revenue, !settled && !margin_sale},
                                          std::pair{&out.kor_covered, !settled && in_scheme}}) {
                if (!counts) continue;
                if (auto added = add_to(*totals, account, signed_amount); !added) return added;
            }
        }
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

// debit - credit of the rubriek's accounts (0 when the rubriek is not mapped).
Result<Decimal> debit_minus_credit(const BoxMapping& mapping, const AccountTotals& totals, const std::string& rubriek) {
    Decimal sum;
    const auto found = mapping.find(rubriek);
    if (found == mapping.end()) return sum;
    for (const auto& account : found->second) {
        const auto t = totals.find(account);
        // An account without lines in the range has no entry and adds nothing.
        if (t == totals.end()) continue;
        auto next = sum.add(t->second);
        if (!next) return fail(CoreError::storage("VAT worksheet box out of range: " + next.error().message));
        sum = *next;
    }
    return sum;
}

// For accounts that grow in credit, such as revenue and VAT due. Credits of 210 against debits of
// 10 sum to -200 above and come out here as 200.
Result<Decimal> credit_minus_debit(const BoxMapping& mapping, const AccountTotals& totals, const std::string& rubriek) {
    auto d = debit_minus_credit(mapping, totals, rubriek);
    if (!d) return d;
    return d->negated();
}

// Turns a failed decimal operation into the storage error that the worksheet returns, so the sums
// below need one check each.
Result<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return fail(CoreError::storage("VAT worksheet box out of range: " + value.error().message));
    return *value;
}

}  // namespace

// An account under both rubrieken is listed twice. That takes one more placeholder in
// load_range_totals but leaves the outcome of its IN test the same.
std::vector<std::string> settlement_accounts(const BoxMapping& mapping) {
    std::vector<std::string> out;
    for (const char* rubriek : {"afdracht", "rc"}) {
        if (const auto found = mapping.find(rubriek); found != mapping.end()) {
            out.insert(out.end(), found->second.begin(), found->second.end());
        }
    }
    return out;
}

// The settlement accounts are included, as rc and afdracht are boxes too. An account under several
// rubrieken is kept once, and sorting comes first because unique removes only neighbouring
// duplicates.
std::vector<std::string> mapped_accounts(const BoxMapping& mapping) {
    std::vector<std::string> out;
    for (const auto& [rubriek, accounts] : mapping) out.insert(out.end(), accounts.begin(), accounts.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Whether the scheme covered a day of the range: a return says so for the periods it
// declares, whatever the scheme is set to today. The range's days are those its stored
// periods hold, else those the company's start month gives its periods.
Result<bool> kor_covered_range(storage::Pool& pool, const std::string& company_id, const std::vector<KorSpell>& kor,
                               std::int32_t fiscal_year, std::int64_t from_period, std::int64_t to_period) {
    // A reversed range, or one wholly outside periods 1 to 12, holds no day that could be covered.
    if (from_period > to_period || to_period < 1 || from_period > 12) return false;
    return storage::with_read<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        storage::CachedStatement q(db,
                                   "SELECT MIN(start_date), MAX(end_date) FROM fiscal_periods WHERE company_id = ?1 "
                                   "AND fiscal_year = ?2 AND period_number BETWEEN ?3 AND ?4");
        q->bind(1, company_id);
        q->bind(2, fiscal_year);
        q->bind(3, from_period);
        q->bind(4, to_period);
        // MIN and MAX give a row even when no period matches, with NULL in both columns, so the
        // row alone does not prove that periods are stored.
        if (q->executeStep() && !q->getColumn(0).isNull() && !q->getColumn(1).isNull()) {
            return kor_covers_any(kor, q->getColumn(0).getString(), q->getColumn(1).getString());
        }
        using namespace std::chrono;
        const unsigned start_month = storage::fiscal_year_start_month_in(db, company_id);
        // Adding months carries into the next year. With start month 4 and fiscal year 2024,
        // period 1 is April 2024 and period 10 is January 2025. The range is held within 1 to 12
        // first, so it stays inside one fiscal year.
        const year_month first_month =
            year{fiscal_year} / month{start_month} + months{std::max<std::int64_t>(from_period, 1) - 1};
        const year_month last_month =
            year{fiscal_year} / month{start_month} + months{std::min<std::int64_t>(to_period, 12) - 1};
        // From the first day of the first month to the last day of the last one; periods 1 to 3 of
        // that example run from 2024-04-01 to 2024-06-30, and last also handles February in leap
        // years.
        return kor_covers_any(kor, format_date(year_month_day{first_month / day{1}}),
                              format_date(year_month_day{last_month / last}));
    });
}

// Fills the boxes that come straight from accounts, adds the margin turnover to 1a, and then
// derives 5a, 5c and 5g. That order matters, because the derived boxes read fields of w filled
// before them. The first failure ends the build, so no partly filled worksheet is returned.
Result<VatReturnWorksheet> build_vat_return_worksheet(storage::Pool& pool, const std::string& company_id,
                                                      std::int32_t fiscal_year, std::int64_t from_period,
                                                      std::int64_t to_period) {
    auto mapping = load_box_mapping(pool, company_id);
    if (!mapping) return fail(mapping.error());
    VatReturnWorksheet w;
    // Box 5d counts the days the scheme covered, whatever it is set to today.
    const std::vector<KorSpell> kor = kor_spells(pool, company_id);
    auto covered = kor_covered_range(pool, company_id, kor, fiscal_year, from_period, to_period);
    if (!covered) return fail(covered.error());
    w.kor_enabled = *covered;
    auto totals = load_range_totals(pool, company_id, fiscal_year, from_period, to_period, *mapping, kor);
    if (!totals) return fail(totals.error());
    const AccountTotals& ns = totals->non_settlement;
    const AccountTotals& all = totals->all_lines;
    const AccountTotals& revenue = totals->revenue;

    // One box of the return: the field to fill, the totals to read, the rubriek whose accounts
    // count, and whether credit is its positive side.
    struct Box {
        Decimal* target;
        const AccountTotals* totals;
        const char* rubriek;
        bool credit_side;
    };
    // Turnover boxes 1 to 3 read the totals without margin sales, and VAT boxes those without
    // settlement bookings. The turnover of 4a and 4b, the input VAT of 5b and the estimate count
    // in debit. rc and afdracht read all lines, since settlement bookings are just what they show.
    const Box boxes[] = {
        {&w.r1a_rev, &revenue, "r1a_revenue", true}, {&w.r1a_vat, &ns, "r1a_vat", true},
        {&w.r1b_rev, &revenue, "r1b_revenue", true}, {&w.r1b_vat, &ns, "r1b_vat", true},
        {&w.r1e_rev, &revenue, "r1e_revenue", true}, {&w.r2a_vat, &ns, "r2a_vat", true},
        {&w.r3a_rev, &revenue, "r3a_revenue", true}, {&w.r3b_rev, &revenue, "r3b_revenue", true},
        {&w.r3c_vat, &ns, "r3c_vat", true},          {&w.r3d_vat, &ns, "r3d_vat", true},
        {&w.r4a_rev, &ns, "r4a_revenue", false},     {&w.r4a_vat, &ns, "r4a_vat", true},
        {&w.r4b_rev, &ns, "r4b_revenue", false},     {&w.r4b_vat, &ns, "r4b_vat", true},
        {&w.r5b_vat, &ns, "r5b_vat", false},         {&w.r5ef, &ns, "r5ef_estimate", false},
        {&w.r5d_kor, &totals->kor_covered, "r5d_kor", true},
        {&w.rc, &all, "rc", false},                  {&w.afdracht, &all, "afdracht", false},
    };
    for (const auto& box : boxes) {
        auto value = box.credit_side ? credit_minus_debit(*mapping, *box.totals, box.rubriek)
                                     : debit_minus_credit(*mapping, *box.totals, box.rubriek);
        if (!value) return fail(value.error());
        *box.target = *value;
    }
    // A margin sale owes VAT on its margin: 1a's turnover is the margin less that VAT,
    // in place of the sale price its revenue line carries.
    auto margin_turnover = margin::margin_sales_turnover(pool, company_id, fiscal_year, from_period, to_period);
    if (!margin_turnover) return fail(margin_turnover.error());
    // Added to what the other sales have already put in 1a. The margin sales' own revenue lines
    // were left out of that total, so they are not counted twice.
    auto r1a_rev = checked(w.r1a_rev.add(*margin_turnover));
    if (!r1a_rev) return fail(r1a_rev.error());
    w.r1a_rev = *r1a_rev;

    Decimal r5a;
    // The VAT due over all boxes; turnover stays out of the sum.
    for (const Decimal* part : {&w.r1a_vat, &w.r1b_vat, &w.r2a_vat, &w.r3c_vat, &w.r3d_vat, &w.r4a_vat, &w.r4b_vat}) {
        auto next = checked(r5a.add(*part));
        if (!next) return fail(next.error());
        r5a = *next;
    }
    w.r5a = r5a;
    // For example, 2100 due in 5a less 600 input VAT in 5b gives 1500 in 5c.
    auto r5c = checked(w.r5a.sub(w.r5b_vat));
    if (!r5c) return fail(r5c.error());
    w.r5c = *r5c;
    // Going on from 1500, a reduction of 200 in 5d leaves 1300, and an estimate of 50 in r5ef
    // brings 5g to 1350. Only this final figure is stored; rc and afdracht take no part in it.
    auto r5g = checked(w.r5c.sub(w.r5d_kor));
    if (!r5g) return fail(r5g.error());
    auto r5g_total = checked(r5g->add(w.r5ef));
    if (!r5g_total) return fail(r5g_total.error());
    w.r5g = *r5g_total;
    return w;
}

}  // namespace vorandel::api::vat
