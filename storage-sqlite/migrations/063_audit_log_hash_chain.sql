-- Hash chain of the audit trail: row_hash is the SHA-256 over prev_hash,
-- the entry's fields and its timestamp; prev_hash is the row_hash of the
-- preceding entry. NULL for entries written before the chain existed.

ALTER TABLE audit_log ADD COLUMN prev_hash TEXT;

ALTER TABLE audit_log ADD COLUMN row_hash TEXT;
