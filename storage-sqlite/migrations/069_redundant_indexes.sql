-- Indexes whose columns lead another index of the same table: every look-up they
-- served is served by the longer one, and each booking wrote their pages for nothing.

DROP INDEX IF EXISTS idx_transactions_journal;

DROP INDEX IF EXISTS idx_transaction_lines_account;

DROP INDEX IF EXISTS idx_tl_account_year;

DROP INDEX IF EXISTS idx_tl_transaction;
