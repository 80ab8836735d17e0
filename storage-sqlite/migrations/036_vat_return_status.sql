-- A row records that the VAT return of one period has been filed; no row
-- means the return of that period is a draft. period_number is 1-12 for a
-- month, 1-4 for a quarter and 1 for a year.

CREATE TABLE IF NOT EXISTS vat_return_status (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id TEXT NOT NULL,
    fiscal_year INTEGER NOT NULL,
    period_type TEXT NOT NULL CHECK (period_type IN ('month', 'quarter', 'year')),
    period_number INTEGER NOT NULL,
    filed_at TEXT NOT NULL DEFAULT (datetime('now')),
    filed_by TEXT,
    reference TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_vat_return_status_period ON vat_return_status (company_id, fiscal_year, period_type, period_number);

CREATE TRIGGER IF NOT EXISTS trg_vat_return_status_company_fk
BEFORE INSERT ON vat_return_status
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
