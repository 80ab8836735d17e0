-- Indexes for the mailbox list and the bookings held for approval; then
-- refresh the planner statistics.

CREATE INDEX IF NOT EXISTS idx_mailbox_received ON mailbox_messages (company_id, received_at);

CREATE INDEX IF NOT EXISTS idx_transactions_unposted ON transactions (company_id, fiscal_year) WHERE is_posted = 0;

ANALYZE;
