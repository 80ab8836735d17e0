-- The bank's return with a consent's state is taken up once: the callback claims the
-- pending consent in one statement (setting claimed_at) before it exchanges the code,
-- so two returns with the same state never both reach the aggregator.

ALTER TABLE psd2_consents ADD COLUMN claimed_at TEXT;
