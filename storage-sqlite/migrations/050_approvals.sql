-- Approval engine: rules that hold or flag bookings and changes, and the
-- requests they raise. mode 'soft' lets the booking go through and records
-- a request; 'hard' holds it until approved. The approver was first named
-- by a role; script 053 moves rules and requests to group ids.

CREATE TABLE IF NOT EXISTS approval_rules (
    id TEXT NOT NULL,
    company_id TEXT NOT NULL,
    name TEXT NOT NULL,
    trigger_json TEXT NOT NULL DEFAULT '{}',
    approver_role TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'soft' CHECK (mode IN ('soft', 'hard')),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, id)
);

CREATE INDEX IF NOT EXISTS idx_approval_rules_enabled ON approval_rules (company_id, enabled, sort_order) WHERE enabled = 1;

-- One request per matching rule and booking, or per held change
-- (transaction_id 0). mode is copied from the rule when the request is made.
CREATE TABLE IF NOT EXISTS approval_requests (
    id TEXT NOT NULL,
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    rule_id TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'soft' CHECK (mode IN ('soft', 'hard')),
    required_role TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected', 'cancelled')),
    decided_by TEXT,
    decided_at TEXT,
    decision_reason TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, id)
);

CREATE INDEX IF NOT EXISTS idx_approval_requests_pending ON approval_requests (company_id, status, required_role) WHERE status = 'pending';

CREATE INDEX IF NOT EXISTS idx_approval_requests_tx ON approval_requests (company_id, transaction_id);

CREATE TRIGGER IF NOT EXISTS trg_approval_rules_company_fk
BEFORE INSERT ON approval_rules
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_approval_requests_company_fk
BEFORE INSERT ON approval_requests
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- 0 while an approval holds the booking; a held booking counts in no
-- balance or VAT figure.
ALTER TABLE transactions ADD COLUMN is_posted INTEGER NOT NULL DEFAULT 1 CHECK (is_posted IN (0, 1));
