-- Access control by groups: the permission catalogue, groups per company
-- with their permissions, and the memberships of users per company. The
-- approvers of rules and requests become groups.

-- Rewritten at every start from the fixed list of permission keys.
CREATE TABLE IF NOT EXISTS permissions (
    key TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT ''
);

-- is_system = 1 for the system groups, which cannot be deleted.
CREATE TABLE IF NOT EXISTS groups (
    id TEXT NOT NULL,
    company_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    is_system INTEGER NOT NULL DEFAULT 0 CHECK (is_system IN (0, 1)),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, id),
    UNIQUE (company_id, name)
);

CREATE TRIGGER IF NOT EXISTS trg_groups_company_fk
BEFORE INSERT ON groups
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TABLE IF NOT EXISTS group_permissions (
    company_id TEXT NOT NULL,
    group_id TEXT NOT NULL,
    permission_key TEXT NOT NULL,
    PRIMARY KEY (company_id, group_id, permission_key)
);

CREATE INDEX IF NOT EXISTS idx_group_permissions_group ON group_permissions (company_id, group_id);

-- Memberships are per company: a user may be in one group in one company
-- and in another group elsewhere.
CREATE TABLE IF NOT EXISTS user_groups (
    company_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    group_id TEXT NOT NULL,
    assigned_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, user_id, group_id)
);

CREATE INDEX IF NOT EXISTS idx_user_groups_user ON user_groups (company_id, user_id);

-- The group whose members may decide, and its copy on each request.
ALTER TABLE approval_rules ADD COLUMN approver_group_id TEXT;

ALTER TABLE approval_requests ADD COLUMN required_group_id TEXT;
