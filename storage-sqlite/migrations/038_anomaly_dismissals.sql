-- A booking the user accepted for one kind of anomaly ('amount_outlier',
-- 'account_vat_combo', 'duplicate_invoice', 'possible_duplicate'); removed
-- together with the transaction.

CREATE TABLE IF NOT EXISTS anomaly_dismissals (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    anomaly_type TEXT NOT NULL,
    dismissed_at TEXT NOT NULL DEFAULT (datetime('now')),
    dismissed_by TEXT,
    PRIMARY KEY (company_id, transaction_id, anomaly_type),
    FOREIGN KEY (company_id, transaction_id) REFERENCES transactions (company_id, id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_anomaly_dismissals_company ON anomaly_dismissals (company_id);

CREATE TRIGGER IF NOT EXISTS trg_anomaly_dismissals_company_fk
BEFORE INSERT ON anomaly_dismissals
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
