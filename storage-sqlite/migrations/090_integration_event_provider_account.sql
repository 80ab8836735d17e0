-- The provider's account or administration an event came from (a shop's address, a
-- payroll administration), where the provider's ids are its own: an item the company
-- already drafted or booked is known again by provider, account and its own id,
-- whichever connection brings it. NULL or empty where the ids name the item across all
-- of the provider's accounts.

ALTER TABLE integration_events ADD COLUMN provider_account TEXT;

CREATE INDEX IF NOT EXISTS idx_integration_events_item ON integration_events (company_id, provider, external_id);
