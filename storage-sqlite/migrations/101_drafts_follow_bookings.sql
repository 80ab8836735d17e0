-- A margin good's sale that a storno took back. The good is in stock again, its sale
-- fields cleared, and the sale it had is kept here: the VAT return and the margin report
-- count that sale in its own period and its storno in the storno's, as the books do.
CREATE TABLE IF NOT EXISTS margin_reversed_sales (
    company_id TEXT NOT NULL,
    sale_transaction_id INTEGER NOT NULL,
    good_id TEXT NOT NULL,
    sale_date TEXT,
    sale_price TEXT,
    sale_relation_id TEXT,
    PRIMARY KEY (company_id, sale_transaction_id)
);

CREATE INDEX IF NOT EXISTS idx_margin_reversed_sales_good ON margin_reversed_sales (company_id, good_id);

CREATE TRIGGER IF NOT EXISTS trg_margin_reversed_sales_company_fk
BEFORE INSERT ON margin_reversed_sales
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- Every delete, reversal and change of a booking asks which good names it.
CREATE INDEX IF NOT EXISTS idx_margin_goods_purchase_booking ON margin_goods (company_id, purchase_transaction_id) WHERE purchase_transaction_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_margin_goods_sale_booking ON margin_goods (company_id, sale_transaction_id) WHERE sale_transaction_id IS NOT NULL;

-- The booking a draft was confirmed into before that booking was deleted or reversed: the
-- draft is back in review, and only a person confirms it again (the automatic confirmation
-- of a sync leaves it alone).
ALTER TABLE integration_events ADD COLUMN returned_from_transaction_id TEXT;

-- The drafts and goods that books of an earlier build left naming a booking that is gone or
-- reversed follow it once, by the start, in one write, after script 102.
