-- A count per company of the writes that changed what its receivables (13..) and payables
-- (16..) hold: a line with an invoice reference on such an account added, changed or
-- removed, a booking with such lines posted, held, moved to another period, year, date,
-- currency or journal, or removed, and a journal made an opening journal or no longer one.
-- A write that counts the items on a reader before it writes (the revaluation) reads this
-- count with them, and counts again inside its write when the count has moved since. The
-- triggers use plain SQL, so a write on any connection moves the count.
ALTER TABLE companies ADD COLUMN item_changes INTEGER NOT NULL DEFAULT 0;

CREATE TRIGGER IF NOT EXISTS trg_item_changes_line_insert AFTER INSERT ON transaction_lines
WHEN NEW.invoice_ref IS NOT NULL AND NEW.invoice_ref <> ''
    AND ((NEW.account_id >= '13' AND NEW.account_id < '14') OR (NEW.account_id >= '16' AND NEW.account_id < '17'))
BEGIN
    UPDATE companies SET item_changes = item_changes + 1 WHERE id = NEW.company_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_item_changes_line_delete AFTER DELETE ON transaction_lines
WHEN OLD.invoice_ref IS NOT NULL AND OLD.invoice_ref <> ''
    AND ((OLD.account_id >= '13' AND OLD.account_id < '14') OR (OLD.account_id >= '16' AND OLD.account_id < '17'))
BEGIN
    UPDATE companies SET item_changes = item_changes + 1 WHERE id = OLD.company_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_item_changes_line_update AFTER UPDATE OF company_id, transaction_id, line_nr,
    account_id, effective_date, amount, base_amount, debit_credit, relation_id, invoice_ref ON transaction_lines
WHEN (OLD.invoice_ref IS NOT NULL AND OLD.invoice_ref <> ''
        AND ((OLD.account_id >= '13' AND OLD.account_id < '14') OR (OLD.account_id >= '16' AND OLD.account_id < '17')))
    OR (NEW.invoice_ref IS NOT NULL AND NEW.invoice_ref <> ''
        AND ((NEW.account_id >= '13' AND NEW.account_id < '14') OR (NEW.account_id >= '16' AND NEW.account_id < '17')))
BEGIN
    UPDATE companies SET item_changes = item_changes + 1 WHERE id IN (OLD.company_id, NEW.company_id);
END;

-- A booking's place and state decide whether its lines count: they are looked up by the
-- booking's key (without planner statistics SQLite might read the company's lines).
CREATE TRIGGER IF NOT EXISTS trg_item_changes_transaction_update AFTER UPDATE OF is_posted, period_number,
    fiscal_year, date, currency, journal_id, reverses_id ON transactions
WHEN (OLD.is_posted IS NOT NEW.is_posted OR OLD.period_number IS NOT NEW.period_number
        OR OLD.fiscal_year IS NOT NEW.fiscal_year OR OLD.date IS NOT NEW.date OR OLD.currency IS NOT NEW.currency
        OR OLD.journal_id IS NOT NEW.journal_id OR OLD.reverses_id IS NOT NEW.reverses_id)
    AND EXISTS (SELECT 1 FROM transaction_lines l INDEXED BY sqlite_autoindex_transaction_lines_1
                WHERE l.company_id = NEW.company_id AND l.transaction_id = NEW.id
                    AND l.invoice_ref IS NOT NULL AND l.invoice_ref <> ''
                    AND ((l.account_id >= '13' AND l.account_id < '14') OR (l.account_id >= '16' AND l.account_id < '17')))
BEGIN
    UPDATE companies SET item_changes = item_changes + 1 WHERE id = NEW.company_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_item_changes_transaction_delete BEFORE DELETE ON transactions
WHEN EXISTS (SELECT 1 FROM transaction_lines l INDEXED BY sqlite_autoindex_transaction_lines_1
             WHERE l.company_id = OLD.company_id AND l.transaction_id = OLD.id
                 AND l.invoice_ref IS NOT NULL AND l.invoice_ref <> ''
                 AND ((l.account_id >= '13' AND l.account_id < '14') OR (l.account_id >= '16' AND l.account_id < '17')))
BEGIN
    UPDATE companies SET item_changes = item_changes + 1 WHERE id = OLD.company_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_item_changes_journal_type AFTER UPDATE OF journal_type ON journals
WHEN OLD.journal_type IS NOT NEW.journal_type
BEGIN
    UPDATE companies SET item_changes = item_changes + 1 WHERE id = NEW.company_id;
END;
