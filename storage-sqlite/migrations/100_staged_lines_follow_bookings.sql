-- A staged bank line is booked exactly while a standing booking books its amount on its
-- bank account. A delete or a storno of that booking, or a change that no longer books the
-- amount there, gives the line back to the inbox as unbooked, without its booking.

-- The ledger account the line's booking books it on: the account its bank account is kept
-- on. NULL while the line is not booked.
ALTER TABLE bank_staging_lines ADD COLUMN booked_account_id TEXT;

-- The lines that books of an earlier build kept booked for a booking that is gone, reversed
-- or changed are judged once by the start, in one write, after script 102.

CREATE INDEX IF NOT EXISTS idx_bank_staging_booked_transaction ON bank_staging_lines (company_id, booked_transaction_id)
    WHERE booked_transaction_id IS NOT NULL;
