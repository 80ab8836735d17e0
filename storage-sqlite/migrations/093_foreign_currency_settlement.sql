-- The exchange-result lines a settling booking carries: the booking that brings a
-- foreign-currency receivable or payable to nothing left in its currency also books the
-- euros still on it. Its item line counts in euros only, and a change of the booking
-- generates its lines afresh instead of keeping them beside new ones.
CREATE TABLE IF NOT EXISTS fx_settlement_lines (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    line_nr INTEGER NOT NULL,
    PRIMARY KEY (company_id, transaction_id, line_nr)
);

CREATE TRIGGER IF NOT EXISTS trg_fx_settlement_lines_company_fk
BEFORE INSERT ON fx_settlement_lines
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- The marks of a booking's generated lines go with the booking, so that no later booking
-- under its number finds them on lines of its own.
CREATE TRIGGER IF NOT EXISTS trg_fx_lines_transaction_delete AFTER DELETE ON transactions
BEGIN
    DELETE FROM fx_settlement_lines WHERE company_id = OLD.company_id AND transaction_id = OLD.id;
    DELETE FROM fx_revaluation_items WHERE company_id = OLD.company_id AND transaction_id = OLD.id;
END;

-- The currency an open item is held in, when not the base: what is left on such an item
-- also follows the exchange rates, so it is counted again when read.
ALTER TABLE open_items ADD COLUMN currency TEXT;

-- Every item is counted again at its company's next read: an item settled in its
-- currency is no longer open, whatever euros an earlier version left on it. Done once,
-- when the database comes from a build before this script.
INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
WHERE (SELECT user_version FROM pragma_user_version) < 93;
