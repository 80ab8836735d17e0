-- An approval request judges one version of its booking. When the booking is changed
-- and judged again, the requests of the earlier version no longer decide whether it is
-- posted; they stay as the record of what was asked and decided then.
ALTER TABLE approval_requests ADD COLUMN superseded INTEGER NOT NULL DEFAULT 0 CHECK (superseded IN (0, 1));
