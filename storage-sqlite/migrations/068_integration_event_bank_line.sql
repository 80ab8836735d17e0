-- The staged bank line that a payout event (a settlement or payout waiting for its
-- money to arrive) has claimed: one bank line pays one payout, and confirming the
-- event's draft marks that line booked.

ALTER TABLE integration_events ADD COLUMN bank_line_id INTEGER;

CREATE INDEX IF NOT EXISTS idx_integration_events_bank_line ON integration_events (company_id, bank_line_id) WHERE bank_line_id IS NOT NULL;
