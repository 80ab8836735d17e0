-- E-mail address and second login factor (TOTP) of users, and password reset.

ALTER TABLE users ADD COLUMN email TEXT;

ALTER TABLE users ADD COLUMN totp_secret TEXT;

ALTER TABLE users ADD COLUMN totp_enabled INTEGER NOT NULL DEFAULT 0;

-- 0 while the second factor of the login is still pending.
ALTER TABLE sessions ADD COLUMN verified INTEGER NOT NULL DEFAULT 1;

-- token holds the SHA-256 hash of the token sent to the user, never the
-- token itself; used = 1 once it has been used or invalidated.
CREATE TABLE IF NOT EXISTS password_reset_tokens (
    token TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at TEXT NOT NULL,
    used INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
