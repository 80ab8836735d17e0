-- The number a booking had in the file it was imported from (an audit file's transaction
-- number, which may be text); this system's own numbering stays.
ALTER TABLE transactions ADD COLUMN source_ref TEXT;
