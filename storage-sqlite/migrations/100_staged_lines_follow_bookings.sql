-- A staged bank line is booked exactly while a standing booking books its amount on its
-- bank account. A delete or a storno of that booking, or a change that no longer books the
-- amount there, gives the line back to the inbox as unbooked, without its booking.

-- The ledger account the line's booking books it on: the first line of the booking on the
-- bank's side (a debit for money received). NULL while the line is not booked.
ALTER TABLE bank_staging_lines ADD COLUMN booked_account_id TEXT;

-- Once, on books of an earlier build: a booked line takes the account its booking books it on.
UPDATE bank_staging_lines SET booked_account_id = (
    SELECT tl.account_id FROM transaction_lines tl
    WHERE tl.company_id = bank_staging_lines.company_id AND tl.transaction_id = bank_staging_lines.booked_transaction_id
      AND tl.debit_credit = CASE bank_staging_lines.debit_credit WHEN 'Credit' THEN 'Debit' ELSE 'Credit' END
    ORDER BY tl.line_nr LIMIT 1)
WHERE status = 'booked' AND booked_account_id IS NULL AND (SELECT user_version FROM pragma_user_version) < 100;

-- Once, on books of an earlier build: a line marked booked by a booking that no longer
-- exists is back in the inbox.
UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL,
    booked_account_id = NULL
WHERE status = 'booked' AND (booked_transaction_id IS NULL OR NOT EXISTS (
        SELECT 1 FROM transactions t WHERE t.company_id = bank_staging_lines.company_id
          AND t.id = bank_staging_lines.booked_transaction_id))
  AND (SELECT user_version FROM pragma_user_version) < 100;

-- Once, on books of an earlier build: a line marked booked by a booking that a storno
-- reverses is back in the inbox. The booking keeps the mark of the line it gave back
-- (setting bank_line_given_back_<booking> = "<line>|<account>"), so that it books the line
-- again should its storno be deleted.
INSERT OR IGNORE INTO settings (company_id, key, value)
SELECT company_id, 'bank_line_given_back_' || booked_transaction_id, id || '|' || booked_account_id
FROM bank_staging_lines
WHERE status = 'booked' AND booked_account_id IS NOT NULL AND EXISTS (
        SELECT 1 FROM transactions s WHERE s.company_id = bank_staging_lines.company_id
          AND s.reverses_id = bank_staging_lines.booked_transaction_id)
  AND (SELECT user_version FROM pragma_user_version) < 100;

UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL,
    booked_account_id = NULL
WHERE status = 'booked' AND EXISTS (
        SELECT 1 FROM transactions s WHERE s.company_id = bank_staging_lines.company_id
          AND s.reverses_id = bank_staging_lines.booked_transaction_id)
  AND (SELECT user_version FROM pragma_user_version) < 100;

CREATE INDEX IF NOT EXISTS idx_bank_staging_booked_transaction ON bank_staging_lines (company_id, booked_transaction_id)
    WHERE booked_transaction_id IS NOT NULL;
