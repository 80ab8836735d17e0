-- The open foreign-currency items each revaluation booked: one row per item, naming the
-- item line of the booking. A revaluation books once per company and date, and an item's
-- earlier revaluations count in its booked base amount, so a later date books only the
-- further change. Rows of a deleted or reversed booking no longer count.
CREATE TABLE IF NOT EXISTS fx_revaluation_items (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    line_nr INTEGER NOT NULL,
    as_of TEXT NOT NULL,
    account_id TEXT NOT NULL,
    relation_id TEXT,
    invoice_ref TEXT,
    currency TEXT NOT NULL,
    delta TEXT NOT NULL,
    PRIMARY KEY (company_id, transaction_id, line_nr)
);

CREATE INDEX IF NOT EXISTS idx_fx_revaluation_items_as_of ON fx_revaluation_items (company_id, as_of);

CREATE TRIGGER IF NOT EXISTS trg_fx_revaluation_items_company_fk
BEFORE INSERT ON fx_revaluation_items
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
