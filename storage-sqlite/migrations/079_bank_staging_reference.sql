-- The payment reference a statement gives a staged bank line (a creditor's reference such as
-- a Dutch "betalingskenmerk"), kept so the line can be tied to the invoice it pays. It is
-- no part of what identifies the line. Lines staged before have none.

ALTER TABLE bank_staging_lines ADD COLUMN reference TEXT;
