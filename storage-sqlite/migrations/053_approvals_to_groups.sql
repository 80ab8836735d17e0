-- Approvers named by legacy role become system groups, and every active
-- user without a group in a company gets the system group named by the
-- user's legacy role. Once the role columns are dropped, the statements
-- that name them no longer apply.

UPDATE approval_rules
SET approver_group_id = (
    SELECT g.id FROM groups g
    WHERE g.company_id = approval_rules.company_id
      AND g.is_system = 1
      AND g.name = approval_rules.approver_role
    LIMIT 1
)
WHERE (approver_group_id IS NULL OR approver_group_id = '')
  AND approver_role IS NOT NULL
  AND approver_role <> '';

UPDATE approval_requests
SET required_group_id = (
    SELECT g.id FROM groups g
    WHERE g.company_id = approval_requests.company_id
      AND g.is_system = 1
      AND g.name = approval_requests.required_role
    LIMIT 1
)
WHERE (required_group_id IS NULL OR required_group_id = '')
  AND required_role IS NOT NULL
  AND required_role <> '';

-- The copy of legacy roles into groups happens once: after start-up has recorded
-- the one-time migration, an administrator's removal of a user from a group lasts.
-- Active users with access to a company but no group there. Only companies
-- that still exist are considered.
INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
SELECT uc.company_id, u.id, g.id
FROM users u
JOIN user_companies uc ON uc.user_id = u.id
JOIN companies c ON c.id = uc.company_id
JOIN groups g ON g.company_id = uc.company_id AND g.is_system = 1 AND g.name = u.role
WHERE u.active = 1
  AND NOT EXISTS (
      SELECT 1 FROM user_groups ug
      WHERE ug.company_id = uc.company_id AND ug.user_id = u.id
  )
  AND NOT EXISTS (SELECT 1 FROM settings m
                  WHERE m.company_id = 'system' AND m.key = 'legacy_roles_to_groups_migrated');

-- Active users with no company and no group at all join company 'default'.
INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
SELECT g.company_id, u.id, g.id
FROM users u
JOIN companies c ON c.id = 'default'
JOIN groups g ON g.company_id = c.id AND g.is_system = 1 AND g.name = u.role
WHERE u.active = 1
  AND NOT EXISTS (SELECT 1 FROM user_companies uc WHERE uc.user_id = u.id)
  AND NOT EXISTS (SELECT 1 FROM user_groups ug WHERE ug.user_id = u.id)
  AND NOT EXISTS (SELECT 1 FROM settings m
                  WHERE m.company_id = 'system' AND m.key = 'legacy_roles_to_groups_migrated');

-- The pending-requests index moves from the role to the group.
DROP INDEX IF EXISTS idx_approval_requests_pending;

ALTER TABLE approval_rules DROP COLUMN approver_role;

ALTER TABLE approval_requests DROP COLUMN required_role;

CREATE INDEX IF NOT EXISTS idx_approval_requests_pending ON approval_requests (company_id, status, required_group_id) WHERE status = 'pending';
