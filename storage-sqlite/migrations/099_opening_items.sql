-- A year's opening (period 0 or an opening journal) brings the invoices still open into
-- the books: its lines that name a relation and an invoice are the items of those invoices
-- where no earlier fiscal year holds a line of the item. Whether one does depends on the
-- fiscal year of the item's bookings, so a booking moved to another year notes its items,
-- as a change of its period or journal does.
CREATE TRIGGER IF NOT EXISTS trg_open_items_transaction_year AFTER UPDATE OF fiscal_year ON transactions
WHEN OLD.fiscal_year IS NOT NEW.fiscal_year
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
    WHERE company_id = NEW.company_id AND transaction_id = NEW.id;
END;

-- The items an earlier build counted without the lines of the openings are computed again
-- at their company's next read. Done once, when the database comes from a build before
-- this script.
INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
SELECT DISTINCT l.company_id, l.relation_id, l.invoice_ref, l.account_id FROM transactions t
CROSS JOIN open_item_lines_unnoted l ON l.company_id = t.company_id AND l.transaction_id = t.id
LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id
WHERE (t.period_number = 0 OR j.journal_type = 'Opening') AND (SELECT user_version FROM pragma_user_version) < 99;
