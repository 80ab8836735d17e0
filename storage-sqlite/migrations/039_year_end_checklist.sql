-- Confirmations of the preparatory steps of the year-end closing. step_key
-- is free text so that steps can be added without a schema change;
-- marked_na = 1 marks a step as not applicable.

CREATE TABLE IF NOT EXISTS year_end_checklist (
    company_id TEXT NOT NULL,
    fiscal_year INTEGER NOT NULL,
    step_key TEXT NOT NULL,
    completed_at TEXT,
    completed_by TEXT,
    marked_na INTEGER NOT NULL DEFAULT 0 CHECK (marked_na IN (0, 1)),
    notes TEXT,
    PRIMARY KEY (company_id, fiscal_year, step_key)
);

CREATE INDEX IF NOT EXISTS idx_year_end_checklist_company_year ON year_end_checklist (company_id, fiscal_year);

CREATE TRIGGER IF NOT EXISTS trg_year_end_checklist_company_fk
BEFORE INSERT ON year_end_checklist
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
