#pragma once
// Debit and credit totals per ledger account of a company's posted lines, for one
// fiscal year or several, each with one statement whatever the number of accounts;
// and the numbered placeholder lists of SQL IN lists.
//
// The statements add the amounts in the database with the exact decimal aggregate
// (decimal_sum), grouped by account and side (and year), so only one row per group
// reaches the program. A line counts when its transaction is posted (is_posted = 1) and
// belongs to the fiscal year asked for; its amount is the base amount when present,
// else the amount. An amount that is not a decimal fails the call: it is never taken
// as zero.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::perf {

struct DebitCreditTotals {
    Decimal debit;
    Decimal credit;
};

using BalancesByAccount = std::unordered_map<std::string, DebitCreditTotals>;
using BalancesByAccountAndYear = std::unordered_map<std::string, std::unordered_map<std::int32_t, DebitCreditTotals>>;

// Totals per account of one fiscal year. With `account_ids` the result holds exactly the
// listed accounts (zero totals where nothing was booked; an empty list runs no
// statement); without, the accounts that have posted lines in the year.
Result<BalancesByAccount> load_balances_by_account(storage::Pool& pool, const std::string& company_id,
                                                   std::int32_t fiscal_year,
                                                   const std::optional<std::vector<std::string>>& account_ids);

// Totals per account and fiscal year. With `account_ids` every listed account has every
// listed year (zero totals where nothing was booked); without, only the accounts and
// years that have posted lines. An empty year list (or an empty account list) runs no
// statement and gives an empty map.
Result<BalancesByAccountAndYear> load_balances_by_account_and_year(
    storage::Pool& pool, const std::string& company_id, const std::vector<std::int32_t>& fiscal_years,
    const std::optional<std::vector<std::string>>& account_ids);

// Numbered placeholders "?a", "?a+1", ... for IN lists, to be joined by the caller.
// ?2 .. ?(n+1): for a list that follows the company id in ?1.
std::vector<std::string> build_placeholder_list_from_2(std::size_t n);
// ?3 .. ?(n+2): for a list that follows two fixed parameters.
std::vector<std::string> build_placeholder_list_from_3(std::size_t n);
// ?first .. ?(end-1); empty when end <= first.
std::vector<std::string> build_placeholder_list(std::size_t first, std::size_t end);
// ?first .. ?last; empty when last < first.
std::vector<std::string> build_placeholder_list_inclusive(std::size_t first, std::size_t last);

// The pieces joined by `separator` ("?3, ?4").
std::string join_placeholders(const std::vector<std::string>& placeholders, const char* separator = ", ");

}  // namespace vorandel::api::perf
