-- What a held update or delete changes from: for an update the fields it changes with
-- their values when it was requested, for a delete the whole entity as it stood (JSON).
-- An approval carries the change out only while the entity still holds those values.
-- NULL for a create, and for a change filed before this column existed.
ALTER TABLE pending_changes ADD COLUMN changed_from TEXT;
