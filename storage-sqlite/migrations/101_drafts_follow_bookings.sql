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

-- Books of an earlier build: a confirmed draft whose booking is gone or reversed is back in
-- review, once.
UPDATE integration_events SET match_status = 'pending_review', returned_from_transaction_id = transaction_id,
transaction_id = NULL
WHERE match_status IN ('confirmed', 'auto_booked') AND transaction_id IS NOT NULL
AND (NOT EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = integration_events.company_id
                 AND t.id = CAST(integration_events.transaction_id AS INTEGER))
     OR EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = integration_events.company_id
                AND s.reverses_id = CAST(integration_events.transaction_id AS INTEGER)))
AND (SELECT user_version FROM pragma_user_version) < 101;

-- Books of an earlier build: a good sold by a booking that a storno reversed keeps that sale
-- here and is in stock again; a good in stock whose purchase booking is reversed is no
-- longer held. Once.
INSERT OR IGNORE INTO margin_reversed_sales (company_id, sale_transaction_id, good_id, sale_date, sale_price,
sale_relation_id)
SELECT g.company_id, g.sale_transaction_id, g.id, g.sale_date, g.sale_price, g.sale_relation_id FROM margin_goods g
WHERE g.status = 'sold' AND g.sale_transaction_id IS NOT NULL
AND EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = g.company_id AND s.reverses_id = g.sale_transaction_id)
AND (SELECT user_version FROM pragma_user_version) < 101;

UPDATE margin_goods SET status = 'in_stock', sale_date = NULL, sale_price = NULL, sale_relation_id = NULL,
sale_transaction_id = NULL
WHERE status = 'sold' AND sale_transaction_id IS NOT NULL
AND EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = margin_goods.company_id
            AND s.reverses_id = margin_goods.sale_transaction_id)
AND (SELECT user_version FROM pragma_user_version) < 101;

UPDATE margin_goods SET status = 'written_off'
WHERE status = 'in_stock' AND purchase_transaction_id IS NOT NULL
AND EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = margin_goods.company_id
            AND s.reverses_id = margin_goods.purchase_transaction_id)
AND (SELECT user_version FROM pragma_user_version) < 101;
