-- First 8 characters of the raw API key in plain text, to find the row
-- before the hash check. NULL for older keys; filled in when first used.

ALTER TABLE api_keys ADD COLUMN key_prefix TEXT;

CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys (key_prefix) WHERE key_prefix IS NOT NULL;
