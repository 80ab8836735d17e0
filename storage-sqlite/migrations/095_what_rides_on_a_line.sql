-- What rides on a booking line follows the line, and a deleted booking closes its
-- questions.

-- A question thread names why the system closed it: 'booking deleted' when its booking
-- went. NULL for a thread a user resolved, and for every open one.
ALTER TABLE transaction_question_threads ADD COLUMN closed_reason TEXT;

-- Whatever road deletes a booking, its question threads close in that same write: an
-- open thread becomes resolved, and every thread of the booking keeps its messages and
-- names the reason.
CREATE TRIGGER IF NOT EXISTS trg_transactions_delete_closes_questions
AFTER DELETE ON transactions
FOR EACH ROW
BEGIN
    UPDATE transaction_question_threads
    SET resolved_at = CASE WHEN status = 'open' THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') ELSE resolved_at END,
        status = 'resolved',
        closed_reason = 'booking deleted'
    WHERE company_id = OLD.company_id AND transaction_id = OLD.id;
END;

-- Once, on books of an earlier build: the threads of bookings it deleted are closed as a
-- deletion closes them now.
UPDATE transaction_question_threads
SET resolved_at = CASE WHEN status = 'open' THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') ELSE resolved_at END,
    status = 'resolved',
    closed_reason = 'booking deleted'
WHERE closed_reason IS NULL
    AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = transaction_question_threads.company_id
                    AND t.id = transaction_question_threads.transaction_id)
    AND (SELECT user_version FROM pragma_user_version) < 95;

-- Once, on books of an earlier build: an update renumbered or dropped lines without their
-- analysis tags, which were left naming line numbers their bookings no longer hold. Those
-- tags go; the log says how many.
DELETE FROM transaction_line_analysis
WHERE NOT EXISTS (SELECT 1 FROM transaction_lines l WHERE l.company_id = transaction_line_analysis.company_id
                  AND l.transaction_id = transaction_line_analysis.transaction_id
                  AND l.line_nr = transaction_line_analysis.line_nr)
    AND (SELECT user_version FROM pragma_user_version) < 95;
