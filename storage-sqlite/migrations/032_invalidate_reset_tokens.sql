-- Password-reset tokens do not survive a restart: every token not used yet
-- is marked used, so a pending reset has to be requested again.
UPDATE password_reset_tokens SET used = 1 WHERE used = 0;
