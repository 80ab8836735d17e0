// Batched debit and credit totals per account, summed exactly in the database.

#include "vorandel/api/perf/balances.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <limits>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::perf {
namespace {

// Reads one group total as written by decimal_sum.
Result<Decimal> read_total(const SQLite::Column& column) {
    // SQLite would convert a number or NULL on a text read, so the storage type is checked first;
    // a floating-point total is refused rather than parsed after it may have lost digits.
    if (column.getType() != SQLITE_TEXT) return fail(CoreError::storage("balance total is not decimal text"));
    auto parsed = Decimal::parse(column.getString());
    if (!parsed) return fail(CoreError::storage("balance total '" + column.getString() + "' is not a decimal"));
    return *parsed;
}

// Applies the same strict type check to key columns; what names the column in the error message.
Result<std::string> read_text(const SQLite::Column& column, const char* what) {
    if (column.getType() != SQLITE_TEXT) return fail(CoreError::storage(std::string(what) + " is not text"));
    return column.getString();
}

// Adds a group total to the side it belongs to ("Debit" or "Credit"; other sides add nothing).
Result<void> add_to_side(DebitCreditTotals& totals, std::string_view side, const Decimal& amount) {
    // The match is exact and case-sensitive, so "debit" selects neither side.
    Decimal* target = side == "Debit" ? &totals.debit : side == "Credit" ? &totals.credit : nullptr;
    // An unmatched side counts as success, so the caller goes on with its next row.
    if (target == nullptr) return {};
    // The addition can fail, so the result is checked before the stored total is overwritten; on
    // failure the old total stays as it was.
    auto sum = target->add(amount);
    if (!sum) return fail(CoreError::storage("balance total out of range: " + sum.error().message));
    *target = *sum;
    return {};
}

}  // namespace

// The range is half-open: first 3 and end 5 give ?3 and ?4. An empty or reversed range gives an
// empty list, which also keeps the subtraction in reserve from wrapping around.
std::vector<std::string> build_placeholder_list(std::size_t first, std::size_t end) {
    std::vector<std::string> out;
    if (end <= first) return out;
    out.reserve(end - first);
    for (std::size_t n = first; n < end; ++n) out.push_back("?" + std::to_string(n));
    return out;
}

std::vector<std::string> build_placeholder_list_inclusive(std::size_t first, std::size_t last) {
    if (last < first) return {};
    return build_placeholder_list(first, last + 1);
}

// Here n is a count, not an end: 3 gives ?2, ?3 and ?4, leaving ?1 for a fixed parameter.
std::vector<std::string> build_placeholder_list_from_2(std::size_t n) { return build_placeholder_list(2, n + 2); }
std::vector<std::string> build_placeholder_list_from_3(std::size_t n) { return build_placeholder_list(3, n + 3); }

std::string join_placeholders(const std::vector<std::string>& placeholders, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
        if (i > 0) out += separator;
        out += placeholders[i];
    }
    return out;
}

// Without account_ids the result covers every account with posted lines in the year; with them, it
// also holds an entry for each requested id that has none. Any unreadable row fails the whole
// load, so partial totals are not returned.
Result<BalancesByAccount> load_balances_by_account(storage::Pool& pool, const std::string& company_id,
                                                   std::int32_t fiscal_year,
                                                   const std::optional<std::vector<std::string>>& account_ids) {
    // An empty list asks for no accounts, unlike an absent one, which asks for all of them.
    if (account_ids && account_ids->empty()) return BalancesByAccount{};
    // A line without a base_amount counts with its amount. Only placeholders are joined into the
    // text; the values themselves are bound below.
    std::string sql =
        "SELECT tl.account_id, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) AS amt "
        "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1";
    if (account_ids) {
        sql += " AND tl.account_id IN (" + join_placeholders(build_placeholder_list_from_3(account_ids->size())) + ")";
    }
    // An account with both sides comes back as two rows, which the loop merges into one entry.
    sql += " GROUP BY tl.account_id, tl.debit_credit";

    auto loaded = storage::with_connection<BalancesByAccount>(pool, [&](SQLite::Database& db) -> Result<BalancesByAccount> {
        storage::CachedStatement q(db, sql);
        q->bind(1, company_id);
        q->bind(2, fiscal_year);
        if (account_ids) {
            // The offset of 3 must match the placeholder list above: the first id binds to ?3,
            // after company and year.
            for (std::size_t i = 0; i < account_ids->size(); ++i) q->bind(static_cast<int>(i) + 3, (*account_ids)[i]);
        }
        BalancesByAccount out;
        while (q->executeStep()) {
            auto account = read_text(q->getColumn(0), "account id");
            if (!account) return fail(account.error());
            auto side = read_text(q->getColumn(1), "debit/credit side");
            if (!side) return fail(side.error());
            auto amount = read_total(q->getColumn(2));
            if (!amount) return fail(amount.error());
            // The entry exists once the account has a posted line, whatever its amounts.
            if (auto added = add_to_side(out[*account], *side, *amount); !added) return fail(added.error());
        }
        return out;
    });
    if (!loaded) return loaded;
    if (account_ids) {
        // try_emplace leaves loaded totals untouched and adds default totals for ids without rows;
        // a repeated id changes nothing.
        for (const auto& id : *account_ids) loaded->try_emplace(id);
    }
    return loaded;
}

// Works like load_balances_by_account, with totals nested by account and then fiscal year.
Result<BalancesByAccountAndYear> load_balances_by_account_and_year(
    storage::Pool& pool, const std::string& company_id, const std::vector<std::int32_t>& fiscal_years,
    const std::optional<std::vector<std::string>>& account_ids) {
    if (fiscal_years.empty()) return BalancesByAccountAndYear{};
    if (account_ids && account_ids->empty()) return BalancesByAccountAndYear{};
    const std::size_t years = fiscal_years.size();
    // Parameters run in the order company, years, accounts. With two years and three accounts, the
    // years take ?2 and ?3 and the accounts ?4 to ?6.
    std::string sql =
        "SELECT tl.account_id, t.fiscal_year, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) AS amt "
        "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "WHERE tl.company_id = ?1 AND t.is_posted = 1 AND t.fiscal_year IN (" +
        join_placeholders(build_placeholder_list_from_2(years)) + ")";
    if (account_ids) {
        sql += " AND tl.account_id IN (" +
               join_placeholders(build_placeholder_list(years + 2, years + 2 + account_ids->size())) + ")";
    }
    sql += " GROUP BY tl.account_id, t.fiscal_year, tl.debit_credit";

    auto loaded = storage::with_connection<BalancesByAccountAndYear>(
        pool, [&](SQLite::Database& db) -> Result<BalancesByAccountAndYear> {
            storage::CachedStatement q(db, sql);
            q->bind(1, company_id);
            for (std::size_t i = 0; i < years; ++i) q->bind(static_cast<int>(i) + 2, fiscal_years[i]);
            if (account_ids) {
                for (std::size_t i = 0; i < account_ids->size(); ++i) {
                    // Account numbering starts right after the last year, so this offset and the
                    // range in the account filter must change together.
                    q->bind(static_cast<int>(years + 2 + i), (*account_ids)[i]);
                }
            }
            BalancesByAccountAndYear out;
            while (q->executeStep()) {
                auto account = read_text(q->getColumn(0), "account id");
                if (!account) return fail(account.error());
                const SQLite::Column year = q->getColumn(1);
                if (year.getType() != SQLITE_INTEGER) return fail(CoreError::storage("fiscal year is not an integer"));
                const std::int64_t year_value = year.getInt64();
                // Checked before the narrowing cast below, which could otherwise turn an oversized
                // value into a different, valid-looking year.
                if (year_value < std::numeric_limits<std::int32_t>::min() ||
                    year_value > std::numeric_limits<std::int32_t>::max()) {
                    return fail(CoreError::storage("fiscal year out of range"));
                }
                auto side = read_text(q->getColumn(2), "debit/credit side");
                if (!side) return fail(side.error());
                auto amount = read_total(q->getColumn(3));
                if (!amount) return fail(amount.error());
                // Both levels are created on first use, before the side is examined, so a posted
                // line with another side still yields an entry.
                auto& totals = out[*account][static_cast<std::int32_t>(year_value)];
                if (auto added = add_to_side(totals, *side, *amount); !added) return fail(added.error());
            }
            return out;
        });
    if (!loaded) return loaded;
    // Fills the grid of requested accounts and years, so a caller that named its accounts finds
    // each pair present. Without account_ids, only pairs that have posted lines appear.
    if (account_ids) {
        for (const auto& id : *account_ids) {
            // The index operator adds an account that had no rows at all, so its years can be
            // filled in too.
            auto& per_year = (*loaded)[id];
            for (const auto year : fiscal_years) per_year.try_emplace(year);
        }
    }
    return loaded;
}

}  // namespace vorandel::api::perf
