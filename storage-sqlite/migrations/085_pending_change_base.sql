-- What a held update or delete changes from: for an update the fields it changes with
-- their values when it was requested, for a delete the whole entity as it stood (JSON).
-- An approval carries the change out only while the entity still holds those values.
-- NULL for a create, and for a change filed before this column existed.
ALTER TABLE pending_changes ADD COLUMN changed_from TEXT;

-- A held booking deleted by an earlier build left its open requests waiting, with nothing
-- left to decide on; they are closed as a deletion closes them now.
UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), decision_reason = 'auto: tx verwijderd'
WHERE status = 'pending' AND pending_change_id IS NULL AND transaction_id <> 0 AND NOT EXISTS (
    SELECT 1 FROM transactions t WHERE t.company_id = approval_requests.company_id AND t.id = approval_requests.transaction_id);
