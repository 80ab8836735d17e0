-- Reading one fiscal year of an account without touching the other years.
-- The year's transactions by number, with what a posted-lines query tests of each
-- (posted, period) and sorts them by (date): the year's first and last number,
-- and the test of every line's transaction, come from this index alone.
CREATE INDEX IF NOT EXISTS idx_transactions_year_id ON transactions (company_id, fiscal_year, id, is_posted, period_number, date);

-- An account's lines in transaction-number order with their side and amounts: the
-- lines of one year are one range of it, summed without reading the table.
CREATE INDEX IF NOT EXISTS idx_tl_account_transaction ON transaction_lines (company_id, account_id, transaction_id, line_nr, debit_credit, amount, base_amount);
