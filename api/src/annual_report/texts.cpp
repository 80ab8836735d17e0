// The company's report texts and the multi-year overview of its report sections.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::annual_report {
namespace {

// The six report groups of the overview: the tax group is not shown.
struct GroupRule {
    // The value of annual_report_sections.parent that selects the sections of this group.
    const char* parent;
    const char* label;
    bool reversed;  // credit minus debit
};
// The overview lists its groups in this order. An account sum is debit minus credit, so `reversed`
// turns a credit balance into a positive figure: revenue credited for 1000 and debited for 50 sums
// to -950 and is shown as 950.
constexpr std::array<GroupRule, 6> kGroups = {{
    {"balance_assets", "Activa", false},
    {"balance_liabilities", "Passiva", true},
    {"pl_revenue", "Netto-omzet", true},
    {"pl_cost_of_sales", "Kostprijs van de omzet", true},
    {"pl_expenses", "Bedrijfskosten", false},
    {"pl_financial", "Financiele baten en lasten", true},
}};

// Turns a failed Decimal addition or subtraction into a storage error, so a sum that does not fit
// stops the whole request instead of giving a wrong figure.
Result<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return fail(CoreError::storage("amount out of range: " + value.error().message));
    return *value;
}

// Debit-minus-credit sums per account and year, unposted transactions included, added
// exactly in the database.
using SignedSums = std::map<std::pair<std::string, std::int32_t>, Decimal>;

// The result holds only pairs of account and year that have lines. A missing pair means there was
// nothing to add, so callers look it up with find().
Result<SignedSums> signed_sums(SQLite::Database& db, const std::string& company_id,
                               const std::vector<std::int32_t>& years, const std::vector<std::string>& accounts) {
    SignedSums out;
    // A company without mapped accounts ends here with an empty map, and its overview then shows
    // only zeros.
    if (years.empty() || accounts.empty()) return out;
    // Parameters are numbered company first, then years, then accounts. With two years and three
    // accounts, the years take ?2 and ?3 and the accounts ?4 to ?6, and the binding loops below
    // must follow the same count. decimal_sum is not a core SQLite function, so the connection
    // must have it registered. A line without base_amount counts with its amount.
    const std::string sql =
        "SELECT tl.account_id, t.fiscal_year, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) "
        "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year IN (" +
        perf::join_placeholders(perf::build_placeholder_list_from_2(years.size())) + ") AND tl.account_id IN (" +
        perf::join_placeholders(perf::build_placeholder_list(years.size() + 2, years.size() + 2 + accounts.size())) +
        ") GROUP BY tl.account_id, t.fiscal_year, tl.debit_credit";
    SQLite::Statement q(db, sql);
    q.bind(1, company_id);
    for (std::size_t i = 0; i < years.size(); ++i) q.bind(static_cast<int>(i) + 2, years[i]);
    for (std::size_t i = 0; i < accounts.size(); ++i) q.bind(static_cast<int>(years.size() + 2 + i), accounts[i]);
    while (q.executeStep()) {
        const auto total = Decimal::parse(q.getColumn(3).getString());
        if (!total) return fail(CoreError::storage("line total is not a decimal"));
        // Only the exact text "Debit" adds; any other value is treated as credit and subtracted.
        const bool debit = q.getColumn(2).getString() == "Debit";
        // The first row for a pair creates its entry, and the row for the other side then updates
        // the same one. A debit total of 100 and a credit total of 30 give 70, in whichever order
        // they arrive.
        Decimal& sum = out[{q.getColumn(0).getString(), static_cast<std::int32_t>(q.getColumn(1).getInt64())}];
        auto next = checked(debit ? sum.add(*total) : sum.sub(*total));
        if (!next) return fail(next.error());
        sum = *next;
    }
    return out;
}

}  // namespace

// Rounds to two decimals. A small negative such as -0.004 rounds to zero, and abs() keeps a minus
// sign from being shown in front of it.
std::string amount_text(const Decimal& value) {
    const Decimal rounded = value.round_dp(2);
    return rounded.is_zero() ? rounded.abs().to_string() : rounded.to_string();
}

Result<std::vector<std::pair<std::string, std::string>>> list_texts(storage::Pool& pool,
                                                                    const std::string& company_id) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    return storage::with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        storage::CachedStatement q(db, "SELECT key, value FROM annual_report_texts WHERE company_id = ?1 ORDER BY key");
        q->bind(1, company_id);
        Rows rows;
        while (q->executeStep()) rows.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getString());
        return rows;
    });
}

// Keeps one text per company and key, overwriting the old value; this relies on a unique index on
// those two columns. The key is stored as sent, so a key with a leading space is a different key.
// An empty value is accepted.
Result<void> upsert_text(storage::Pool& pool, const std::string& company_id, const std::string& key,
                         const std::string& value) {
    if (trim_unicode_space(key).empty()) return fail(CoreError::validation("key is required"));
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db,
                                   "INSERT INTO annual_report_texts (company_id, key, value, updated_at) "
                                   "VALUES (?1, ?2, ?3, datetime('now')) ON CONFLICT(company_id, key) DO UPDATE "
                                   "SET value = excluded.value, updated_at = datetime('now')");
        q->bind(1, company_id);
        q->bind(2, key);
        q->bind(3, value);
        q->exec();
        return {};
    });
}

// Returns consecutive years in ascending order, ending with last_year: 2024 with count 3 gives
// 2022, 2023 and 2024. A count outside 2 to 10 is moved to the nearest limit, so 1 gives two years
// and 50 gives ten.
std::vector<std::int32_t> multi_year_run(std::int32_t last_year, std::int32_t count) {
    const std::int32_t n = std::clamp(count, 2, 10);
    std::vector<std::int32_t> years;
    // The counter is 64-bit because a 32-bit one could overflow at both ends: in the subtraction
    // near the lowest year, and in the last increment when last_year is the highest.
    for (std::int64_t y = static_cast<std::int64_t>(last_year) - n + 1; y <= last_year; ++y) {
        // Years below the 32-bit range do not exist; the run starts at the first that does.
        if (y >= std::numeric_limits<std::int32_t>::min()) years.push_back(static_cast<std::int32_t>(y));
    }
    return years;
}

Result<MultiYearOverview> multi_year_overview(storage::Pool& pool, const std::string& company_id,
                                              const std::vector<std::int32_t>& fiscal_years) {
    return storage::with_connection<MultiYearOverview>(pool, [&](SQLite::Database& db) -> Result<MultiYearOverview> {
        std::vector<std::string> mapped;
        {
            // DISTINCT keeps an account that is mapped to several sections from appearing more
            // than once in the parameter list of signed_sums.
            storage::CachedStatement q(db,
                                       "SELECT DISTINCT sa.account_id FROM annual_report_section_accounts sa "
                                       "JOIN annual_report_sections s ON s.id = sa.section_id "
                                       "AND s.company_id = sa.company_id WHERE sa.company_id = ?1");
            q->bind(1, company_id);
            while (q->executeStep()) mapped.push_back(q->getColumn(0).getString());
        }
        // All amounts are fetched in one query up front; the loops below only look them up.
        auto sums = signed_sums(db, company_id, fiscal_years, mapped);
        if (!sums) return fail(sums.error());

        MultiYearOverview out;
        // Position i in every values and totals_per_year vector belongs to fiscal_years[i], so the
        // three must keep the same length and order.
        out.fiscal_years = fiscal_years;
        for (const auto& rule : kGroups) {
            MultiYearGroup group;
            group.parent = rule.parent;
            group.label = rule.label;
            group.totals_per_year.assign(fiscal_years.size(), Decimal{});
            struct SectionRow {
                std::int64_t id;
                std::string label;
            };
            // The sections are collected first, so this query is finished before the account
            // queries run.
            std::vector<SectionRow> shown;
            {
                storage::CachedStatement q(db,
                                           "SELECT id, sort_order, label, calculated FROM annual_report_sections "
                                           "WHERE company_id = ?1 AND parent = ?2 ORDER BY sort_order, id");
                q->bind(1, company_id);
                q->bind(2, rule.parent);
                while (q->executeStep()) {
                    if (q->getColumn(3).getInt64() != 0) continue;  // a computed row holds no accounts
                    shown.push_back({q->getColumn(0).getInt64(), q->getColumn(2).getString()});
                }
            }
            for (const auto& row : shown) {
                MultiYearSection section;
                section.label = row.label;
                section.values.assign(fiscal_years.size(), Decimal{});
                storage::CachedStatement q(db,
                                           "SELECT sa.account_id FROM annual_report_section_accounts sa "
                                           "WHERE sa.section_id = ?1 AND sa.company_id = ?2");
                q->bind(1, row.id);
                q->bind(2, company_id);
                while (q->executeStep()) {
                    const std::string account = q->getColumn(0).getString();
                    for (std::size_t i = 0; i < fiscal_years.size(); ++i) {
                        const auto it = sums->find({account, fiscal_years[i]});
                        // No lines for this account in this year, so the section's value stays as
                        // it is.
                        if (it == sums->end()) continue;
                        auto next = checked(rule.reversed ? section.values[i].sub(it->second)
                                                          : section.values[i].add(it->second));
                        if (!next) return fail(next.error());
                        section.values[i] = *next;
                    }
                }
                for (std::size_t i = 0; i < fiscal_years.size(); ++i) {
                    // Totals add up the section values, whose sign is already set, so `reversed`
                    // must not be applied again. An account mapped to two sections of one group
                    // counts twice in its total.
                    auto total = checked(group.totals_per_year[i].add(section.values[i]));
                    if (!total) return fail(total.error());
                    group.totals_per_year[i] = *total;
                }
                // The section is moved only after its values have been added to the totals.
                // Sections whose values are all zero are listed too.
                group.sections.push_back(std::move(section));
            }
            // A group without sections is still returned, with a zero for each year, so the result
            // always has one entry per rule.
            out.parents.push_back(std::move(group));
        }
        return out;
    });
}

}  // namespace vorandel::api::annual_report
