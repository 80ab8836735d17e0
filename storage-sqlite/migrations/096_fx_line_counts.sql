-- What a line counts for a receivable or payable held in a foreign currency when the line
-- is not in that currency (a payment in euros or in a third currency of a dollar invoice):
-- its amount in the item's currency as it was counted when it was booked, at the rate of
-- its date then. A rate saved later for that date changes no booked count. Exchange-result
-- lines count nothing in the currency and need no row.
CREATE TABLE IF NOT EXISTS fx_line_counts (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    line_nr INTEGER NOT NULL,
    currency TEXT NOT NULL,
    amount TEXT NOT NULL,
    PRIMARY KEY (company_id, transaction_id, line_nr)
);

CREATE TRIGGER IF NOT EXISTS trg_fx_line_counts_company_fk
BEFORE INSERT ON fx_line_counts
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- A booking's counts go with the booking, so that no later booking under its number finds
-- them on lines of its own.
CREATE TRIGGER IF NOT EXISTS trg_fx_line_counts_transaction_delete AFTER DELETE ON transactions
BEGIN
    DELETE FROM fx_line_counts WHERE company_id = OLD.company_id AND transaction_id = OLD.id;
END;
