-- The lines that carry a relation, in one index that holds all that the checks of a
-- booking and the relation reports read: by relation and booking date, with the booking,
-- side, account, amount and base amount. The debtors, creditors and ageing reports add
-- every line of a relation since the books began; reading each line's base amount from
-- the table would cost a page read for nearly every line. Lines without a relation are
-- not in it, so a booking writes no entry for them.
--
-- It takes the place of the index an earlier build made without the base amounts.
DROP INDEX IF EXISTS idx_tl_relation_history;
CREATE INDEX IF NOT EXISTS idx_tl_relation_lines
    ON transaction_lines (company_id, relation_id, booking_date, transaction_id, debit_credit, account_id, amount,
                          base_amount)
    WHERE relation_id IS NOT NULL;

ANALYZE;
