-- What the server keeps for itself to remember a state of the books that no row of a
-- booking holds lives here, beside no office setting, so that no settings route writes,
-- changes or lists it: the staged line a storno or a change of a booking gave back
-- (bank_line_given_back_<booking> = "<line>|<account>"), the drafts a storno gave back
-- (draft_given_back_<booking> = "<draft>[,<draft>...]"), a capital correction
-- (capital_correction_<booking> = "<fiscal year>") and the bookings of a year-end close
-- (yearend_generated_<year> = {"closing_id": .., "opening_id": ..}).
CREATE TABLE IF NOT EXISTS server_marks (
    company_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (company_id, key)
);

CREATE TRIGGER IF NOT EXISTS trg_server_marks_company_fk
BEFORE INSERT ON server_marks
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- The marks earlier builds kept among the settings move here, at every start, so that an
-- older backup restored keeps them too.
INSERT OR IGNORE INTO server_marks (company_id, key, value)
SELECT company_id, key, value FROM settings
WHERE substr(key, 1, 21) = 'bank_line_given_back_' OR substr(key, 1, 19) = 'capital_correction_'
   OR substr(key, 1, 18) = 'yearend_generated_';

DELETE FROM settings
WHERE substr(key, 1, 21) = 'bank_line_given_back_' OR substr(key, 1, 19) = 'capital_correction_'
   OR substr(key, 1, 18) = 'yearend_generated_';

-- Once, on books of an earlier build: a draft that a storno gave back (waiting in review,
-- or confirmed since into another booking) is marked as given back by the booking the
-- storno reverses, so that a delete of that storno books it into that booking again, or is
-- refused while another booking holds it.
INSERT OR IGNORE INTO server_marks (company_id, key, value)
SELECT company_id, 'draft_given_back_' || returned_from, group_concat(id, ',')
FROM (SELECT e.company_id AS company_id, CAST(e.returned_from_transaction_id AS INTEGER) AS returned_from, e.id AS id
      FROM integration_events e
      WHERE e.returned_from_transaction_id IS NOT NULL
        AND EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = e.company_id
                    AND s.reverses_id = CAST(e.returned_from_transaction_id AS INTEGER))
        AND (SELECT user_version FROM pragma_user_version) < 103
      ORDER BY e.company_id, e.id)
GROUP BY company_id, returned_from;
