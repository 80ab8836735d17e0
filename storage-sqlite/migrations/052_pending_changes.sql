-- Changes of a ledger account, relation, journal or company held by a hard
-- approval rule. payload_json holds the complete new state (create, update)
-- or the old state (delete); on approval it is carried out.

CREATE TABLE IF NOT EXISTS pending_changes (
    id TEXT NOT NULL,
    company_id TEXT NOT NULL,
    entity_type TEXT NOT NULL CHECK (entity_type IN ('ledger_account', 'relation', 'journal', 'company')),
    operation TEXT NOT NULL CHECK (operation IN ('create', 'update', 'delete')),
    entity_id TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    requested_by TEXT,
    requested_at TEXT NOT NULL DEFAULT (datetime('now')),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'applied', 'rejected', 'cancelled')),
    decided_at TEXT,
    decided_by TEXT,
    decision_reason TEXT,
    PRIMARY KEY (company_id, id)
);

CREATE INDEX IF NOT EXISTS idx_pending_changes_pending ON pending_changes (company_id, status, entity_type) WHERE status = 'pending';

CREATE INDEX IF NOT EXISTS idx_pending_changes_entity ON pending_changes (company_id, entity_type, entity_id);

CREATE TRIGGER IF NOT EXISTS trg_pending_changes_company_fk
BEFORE INSERT ON pending_changes
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- The held change an approval request is about.
ALTER TABLE approval_requests ADD COLUMN pending_change_id TEXT;

CREATE INDEX IF NOT EXISTS idx_approval_requests_pending_change ON approval_requests (company_id, pending_change_id) WHERE pending_change_id IS NOT NULL;
