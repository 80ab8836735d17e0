#pragma once
// The queries of the booking checks that read a relation's earlier bookings. Each reads
// the relation's lines of the window from one index (pinned), which holds the date of
// each line's booking and every column the checks need, so that a check costs the
// relation's lines of the window: not the company's bookings of the window (which
// SQLite would walk by date without planner statistics), and no look-up of each line's
// booking. The tests read the plans of these texts.

namespace vorandel::api::checks::queries {

// ?1 company, ?2 first date, ?3 last date, ?4 relation: the relation's lines in the
// window, one pass for both figures the VAT rate check needs: each line's booking (the
// check counts the distinct bookings), its side, its amount and its kind: 1 (VAT payable
// account of the chart), 2 (revenue: a profit-and-loss account that is no VAT payable
// account) or 0. The amounts are summed exactly in the check, never in floating point.
inline constexpr const char* kVatHistory =
    "SELECT l.transaction_id, l.debit_credit, l.amount, CASE WHEN l.account_id IN (SELECT id FROM ledger_accounts "
    "WHERE company_id = ?1 AND id IN (SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND "
    "to_pay_account_id IS NOT NULL)) THEN 1 "
    "WHEN l.account_id IN (SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss') "
    "AND l.account_id NOT IN (SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id "
    "IS NOT NULL) THEN 2 ELSE 0 END AS kind FROM transaction_lines l INDEXED BY idx_tl_relation_lines "
    "WHERE l.company_id = ?1 AND l.relation_id = ?4 AND l.booking_date BETWEEN ?2 AND ?3";

// ?1 company, ?2 first date, ?3 last date, ?4 account, ?5 relation, ?6 side: the amounts
// the relation was booked on the account and side in the window, oldest first.
inline constexpr const char* kOutlierHistory =
    "SELECT l.amount FROM transaction_lines l INDEXED BY idx_tl_relation_lines "
    "WHERE l.company_id = ?1 AND l.relation_id = ?5 AND l.booking_date BETWEEN ?2 AND ?3 AND l.account_id = ?4 "
    "AND l.debit_credit = ?6 ORDER BY l.booking_date ASC";

// ?1 company, ?2 first date, ?3 last date, ?4 relation, ?5 invoice reference: the
// bookings in the window that carry the pair, by number (so that which are named is
// stable when more than five qualify).
inline constexpr const char* kDuplicateInvoiceMatches =
    "SELECT DISTINCT t.id, t.date FROM transaction_lines l INDEXED BY idx_tl_relation_invoice "
    "CROSS JOIN transactions t ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE l.company_id = ?1 AND l.relation_id = ?4 AND l.invoice_ref = ?5 AND t.date BETWEEN ?2 AND ?3 "
    "ORDER BY t.id LIMIT 5";

}  // namespace vorandel::api::checks::queries
