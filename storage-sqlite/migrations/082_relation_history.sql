-- A relation's history, read by the checks of every booking that names a relation (the
-- VAT rate it was charged, the amounts it was booked for), within a window of booking
-- dates. Each line carries the date of its booking, so that one index holds all the
-- checks read: a busy customer's lines of the window sit on a handful of index pages,
-- and no booking is looked up for its date. Looking the dates up would read a page of
-- bookings for nearly every line, afresh after each commit.
ALTER TABLE transaction_lines ADD COLUMN booking_date TEXT;

-- The booking store writes the date with each line; these keep it equal to the booking's
-- date whatever writes the lines or the booking.
CREATE TRIGGER IF NOT EXISTS trg_transaction_lines_booking_date_insert AFTER INSERT ON transaction_lines
WHEN NEW.booking_date IS NOT (SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
BEGIN
    UPDATE transaction_lines SET booking_date =
        (SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
    WHERE company_id = NEW.company_id AND transaction_id = NEW.transaction_id AND line_nr = NEW.line_nr;
END;

CREATE TRIGGER IF NOT EXISTS trg_transaction_lines_booking_date_update
AFTER UPDATE OF company_id, transaction_id, booking_date ON transaction_lines
WHEN NEW.booking_date IS NOT (SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
BEGIN
    UPDATE transaction_lines SET booking_date =
        (SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
    WHERE company_id = NEW.company_id AND transaction_id = NEW.transaction_id AND line_nr = NEW.line_nr;
END;

CREATE TRIGGER IF NOT EXISTS trg_transactions_booking_date AFTER UPDATE OF date ON transactions
WHEN NEW.date IS NOT OLD.date
BEGIN
    UPDATE transaction_lines SET booking_date = NEW.date
    WHERE company_id = NEW.company_id AND transaction_id = NEW.id;
END;

-- Books of an earlier build get the dates once (the scripts run at every start; the
-- schema version is recorded after them).
UPDATE transaction_lines SET booking_date = (SELECT t.date FROM transactions t
    WHERE t.company_id = transaction_lines.company_id AND t.id = transaction_lines.transaction_id)
WHERE (SELECT user_version FROM pragma_user_version) < 82;

-- The index that holds these lines is made by a later script (with the base amounts the
-- relation reports add as well).
