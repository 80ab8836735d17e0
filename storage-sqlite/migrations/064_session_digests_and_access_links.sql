-- Steps that must happen exactly once. Every statement of every script runs again
-- at each start, so a one-time step checks for its row here and records it when done.
CREATE TABLE IF NOT EXISTS migration_steps (
    name TEXT PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Sessions are stored under the SHA-256 digest of their id from now on; the client
-- keeps the id itself. Rows stored with the id in clear can no longer be found and
-- would leave working ids in the file, so they go once (their users sign in again).
DELETE FROM sessions
WHERE NOT EXISTS (SELECT 1 FROM migration_steps WHERE name = 'sessions_keyed_by_digest');

INSERT OR IGNORE INTO migration_steps (name) VALUES ('sessions_keyed_by_digest');

-- Company access now follows the company links alone: a user without any link reaches
-- no company. Users who worked in company 'default' through a group there but never had
-- a link to it get that link once, so an upgrade takes nothing away from them.
INSERT OR IGNORE INTO user_companies (user_id, company_id)
SELECT DISTINCT u.id, c.id
FROM users u
JOIN user_groups ug ON ug.user_id = u.id AND ug.company_id = 'default'
JOIN companies c ON c.id = 'default'
WHERE NOT EXISTS (SELECT 1 FROM user_companies uc WHERE uc.user_id = u.id)
  AND NOT EXISTS (SELECT 1 FROM migration_steps WHERE name = 'company_links_explicit');

INSERT OR IGNORE INTO migration_steps (name) VALUES ('company_links_explicit');

-- The last time step (30-second counter since the epoch) whose one-time code was
-- accepted for the user: a code is accepted only for a later step, so each code works
-- once. 0 while no code has been used with the current secret.
ALTER TABLE users ADD COLUMN totp_last_step INTEGER NOT NULL DEFAULT 0;
