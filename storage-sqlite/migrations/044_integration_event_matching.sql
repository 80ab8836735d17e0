-- Suggested bookings drawn from integration events. match_status is NULL
-- for events outside the draft flow, otherwise 'pending_review',
-- 'confirmed', 'rejected', 'auto_confirmed', 'auto_booked' or
-- 'settlement_pending_bank'.

ALTER TABLE integration_events ADD COLUMN match_confidence TEXT;

ALTER TABLE integration_events ADD COLUMN match_reasons_json TEXT;

ALTER TABLE integration_events ADD COLUMN suggested_lines_json TEXT;

ALTER TABLE integration_events ADD COLUMN matched_invoice_id TEXT;

ALTER TABLE integration_events ADD COLUMN matched_relation_id TEXT;

ALTER TABLE integration_events ADD COLUMN match_status TEXT;

CREATE INDEX IF NOT EXISTS idx_integration_events_pending ON integration_events (company_id, match_status, processed_at DESC) WHERE match_status = 'pending_review';

CREATE INDEX IF NOT EXISTS idx_integration_events_invoice ON integration_events (matched_invoice_id) WHERE matched_invoice_id IS NOT NULL;
