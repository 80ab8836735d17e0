-- A relation's history, read by the checks of every booking that names a relation: its
-- lines with what the checks need of them, and the date of each of their bookings, both
-- read from an index alone. A busy customer's few hundred lines then sit on a handful of
-- index pages instead of one table page each, and each booking's date is one small
-- index seek instead of a seek in the key and another in the table.
CREATE INDEX IF NOT EXISTS idx_tl_relation_history ON transaction_lines (company_id, relation_id, transaction_id, debit_credit, account_id, amount);
CREATE INDEX IF NOT EXISTS idx_transactions_id_date ON transactions (company_id, id, date);
