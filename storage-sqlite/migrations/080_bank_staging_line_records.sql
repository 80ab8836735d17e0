-- A staged bank line read from a statement file is identified by what its bank wrote for
-- it (its record), its account and its place among the lines of that account with the same
-- record: dedup_hash holds that digest and identified_by 'record'. A bank feed's line is
-- identified by the provider's transaction id ('feed', dedup_hash "psd2:..."). Lines staged
-- before carry the digest of the texts an older reading made of them (identified_by NULL),
-- until an upload recognises them by account, amount, direction and date.
--
-- The texts of a line read from a file are no longer unique: a line read better takes its
-- new texts, and two records may read alike. A feed's lines keep them unique beside their
-- transaction ids, as before.

ALTER TABLE bank_staging_lines ADD COLUMN identified_by TEXT CHECK (identified_by IN ('record', 'feed'));

UPDATE bank_staging_lines SET identified_by = 'feed' WHERE identified_by IS NULL AND dedup_hash LIKE 'psd2:%';

DROP INDEX IF EXISTS idx_bank_staging_line_identity;

CREATE INDEX IF NOT EXISTS idx_bank_staging_older_lines ON bank_staging_lines (company_id, statement_date)
    WHERE identified_by IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS idx_bank_staging_feed_line_texts ON bank_staging_lines (company_id,
    COALESCE(bank_account_iban, ''), statement_date, amount, debit_credit, description, COALESCE(counterparty_name, ''),
    COALESCE(counterparty_iban, ''), currency, line_ordinal) WHERE identified_by = 'feed';
