-- The duplicate warning of a new booking looks for earlier debit lines with the same
-- account and amount: this index finds them in a few steps.

CREATE INDEX IF NOT EXISTS idx_tl_account_amount ON transaction_lines (company_id, account_id, amount, debit_credit, transaction_id);
