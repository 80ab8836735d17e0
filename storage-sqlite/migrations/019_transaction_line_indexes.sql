-- Indexes for account balances per year, open invoices per relation and
-- lines per transaction; then refresh the planner statistics.

CREATE INDEX IF NOT EXISTS idx_tl_relation_invoice ON transaction_lines (company_id, relation_id, invoice_ref) WHERE invoice_ref IS NOT NULL;

ANALYZE;
