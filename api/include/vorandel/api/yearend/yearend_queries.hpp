#pragma once
// The year-end close's reads of one year's posted lines. Each starts from the year's
// bookings (their year index), reads each booking's lines by its key and looks up the
// account, so that a close costs the year it closes, not every year the company holds:
// without planner statistics SQLite would otherwise walk all of the company's lines and
// look up the booking of each. CROSS JOIN keeps that order. The tests read the plans.

namespace vorandel::api::yearend::queries {

// ?1 company, ?2 year, ?3 the closing booking (left out): the sides and amounts of the
// year's posted profit-and-loss lines.
inline constexpr const char* kProfitLossLines =
    "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) "
    "FROM transactions t INDEXED BY idx_transactions_year_id "
    "CROSS JOIN transaction_lines tl INDEXED BY sqlite_autoindex_transaction_lines_1 "
    "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "CROSS JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss' "
    "AND t.id <> ?3";

// ?1 company, ?2 year, ?3 the closing booking, ?4 the result account: the accounts, sides
// and amounts of the year's posted balance-sheet lines, the closing booking's line on
// the result account left out.
inline constexpr const char* kBalanceLines =
    "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) "
    "FROM transactions t INDEXED BY idx_transactions_year_id "
    "CROSS JOIN transaction_lines tl INDEXED BY sqlite_autoindex_transaction_lines_1 "
    "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "CROSS JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 "
    "AND la.account_type = 'Balance' AND NOT (t.id = ?3 AND tl.account_id = ?4)";

}  // namespace vorandel::api::yearend::queries
