-- The currency of a staged bank line, as its statement file gives it. Lines staged before
-- the readers kept the currency were all read as euro.

ALTER TABLE bank_staging_lines ADD COLUMN currency TEXT NOT NULL DEFAULT 'EUR';
