-- How the pattern columns of a bank match rule are read: as LIKE patterns
-- with % wildcards or as regular expressions.
ALTER TABLE bank_match_rules ADD COLUMN match_mode TEXT NOT NULL DEFAULT 'like' CHECK (match_mode IN ('like', 'regex'));
