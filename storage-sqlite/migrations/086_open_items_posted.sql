-- Only posted bookings make open items: a booking held or rejected by an approval is no
-- invoice yet. Whether a booking is posted decides for all its lines, so a decision that
-- posts it (or a change that holds it again) notes its items, as a change of its period
-- or journal does.
CREATE TRIGGER IF NOT EXISTS trg_open_items_transaction_posted AFTER UPDATE OF is_posted ON transactions
WHEN OLD.is_posted IS NOT NEW.is_posted
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
    WHERE company_id = NEW.company_id AND transaction_id = NEW.id;
END;

-- The items an earlier build counted with the lines of unposted bookings are computed
-- again at their company's next read. Done once, when the database comes from a build
-- before this script.
INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
SELECT DISTINCT l.company_id, l.relation_id, l.invoice_ref, l.account_id FROM transactions t
CROSS JOIN open_item_lines_unnoted l ON l.company_id = t.company_id AND l.transaction_id = t.id
WHERE t.is_posted = 0 AND (SELECT user_version FROM pragma_user_version) < 86;
