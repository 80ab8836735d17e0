-- The open items of the receivable (13..) and payable (16..) accounts, kept beside the
-- lines, so that matching a bank statement reads what is open, not every invoice ever
-- booked. An item is the group of lines of one account, relation and invoice reference,
-- outside period 0 and the opening journals; open_items holds the groups whose balance
-- (debit minus credit, exact decimal text) is a cent or more away from zero.
--
-- The triggers below only note which groups a write touched (open_items_stale); the
-- server recomputes those groups with exact decimals before it reads open_items. The
-- triggers use plain SQL, so a write on any connection keeps the list right.

CREATE TABLE IF NOT EXISTS open_items (
    company_id TEXT NOT NULL,
    relation_id TEXT NOT NULL,
    invoice_ref TEXT NOT NULL,
    account_id TEXT NOT NULL,
    balance TEXT NOT NULL,
    PRIMARY KEY (company_id, relation_id, invoice_ref, account_id)
);

CREATE TABLE IF NOT EXISTS open_items_stale (
    company_id TEXT NOT NULL,
    relation_id TEXT NOT NULL,
    invoice_ref TEXT NOT NULL,
    account_id TEXT NOT NULL,
    PRIMARY KEY (company_id, relation_id, invoice_ref, account_id)
);

-- A line belongs to an item when it carries a relation and an invoice reference on a
-- receivable or payable account. Each statement adds a group once (DISTINCT, NOT EXISTS),
-- so no conflict clause of the write that fires it can turn the note into an error.

CREATE TRIGGER IF NOT EXISTS trg_open_items_line_insert AFTER INSERT ON transaction_lines
WHEN NEW.relation_id IS NOT NULL AND NEW.invoice_ref IS NOT NULL AND NEW.invoice_ref <> ''
    AND ((NEW.account_id >= '13' AND NEW.account_id < '14') OR (NEW.account_id >= '16' AND NEW.account_id < '17'))
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT NEW.company_id, NEW.relation_id, NEW.invoice_ref, NEW.account_id
    WHERE NOT EXISTS (SELECT 1 FROM open_items_stale s WHERE s.company_id = NEW.company_id
        AND s.relation_id = NEW.relation_id AND s.invoice_ref = NEW.invoice_ref AND s.account_id = NEW.account_id);
END;

CREATE TRIGGER IF NOT EXISTS trg_open_items_line_delete AFTER DELETE ON transaction_lines
WHEN OLD.relation_id IS NOT NULL AND OLD.invoice_ref IS NOT NULL AND OLD.invoice_ref <> ''
    AND ((OLD.account_id >= '13' AND OLD.account_id < '14') OR (OLD.account_id >= '16' AND OLD.account_id < '17'))
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT OLD.company_id, OLD.relation_id, OLD.invoice_ref, OLD.account_id
    WHERE NOT EXISTS (SELECT 1 FROM open_items_stale s WHERE s.company_id = OLD.company_id
        AND s.relation_id = OLD.relation_id AND s.invoice_ref = OLD.invoice_ref AND s.account_id = OLD.account_id);
END;

CREATE TRIGGER IF NOT EXISTS trg_open_items_line_update AFTER UPDATE OF company_id, transaction_id, account_id,
    amount, base_amount, debit_credit, relation_id, invoice_ref ON transaction_lines
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT OLD.company_id, OLD.relation_id, OLD.invoice_ref, OLD.account_id
    WHERE OLD.relation_id IS NOT NULL AND OLD.invoice_ref IS NOT NULL AND OLD.invoice_ref <> ''
        AND ((OLD.account_id >= '13' AND OLD.account_id < '14') OR (OLD.account_id >= '16' AND OLD.account_id < '17'))
        AND NOT EXISTS (SELECT 1 FROM open_items_stale s WHERE s.company_id = OLD.company_id
            AND s.relation_id = OLD.relation_id AND s.invoice_ref = OLD.invoice_ref AND s.account_id = OLD.account_id);
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT NEW.company_id, NEW.relation_id, NEW.invoice_ref, NEW.account_id
    WHERE NEW.relation_id IS NOT NULL AND NEW.invoice_ref IS NOT NULL AND NEW.invoice_ref <> ''
        AND ((NEW.account_id >= '13' AND NEW.account_id < '14') OR (NEW.account_id >= '16' AND NEW.account_id < '17'))
        AND NOT EXISTS (SELECT 1 FROM open_items_stale s WHERE s.company_id = NEW.company_id
            AND s.relation_id = NEW.relation_id AND s.invoice_ref = NEW.invoice_ref AND s.account_id = NEW.account_id);
END;

-- The lines of items not yet noted, for the triggers on transactions and journals. They
-- look lines up by transaction: without planner statistics (a new database) SQLite took
-- the relation index instead and read every line of the company for each booking.
CREATE VIEW IF NOT EXISTS open_item_lines_unnoted AS
SELECT tl.company_id, tl.relation_id, tl.invoice_ref, tl.account_id, tl.transaction_id
FROM transaction_lines tl INDEXED BY sqlite_autoindex_transaction_lines_1
WHERE tl.relation_id IS NOT NULL AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''
    AND ((tl.account_id >= '13' AND tl.account_id < '14') OR (tl.account_id >= '16' AND tl.account_id < '17'))
    AND NOT EXISTS (SELECT 1 FROM open_items_stale s WHERE s.company_id = tl.company_id
        AND s.relation_id = tl.relation_id AND s.invoice_ref = tl.invoice_ref AND s.account_id = tl.account_id);

-- A transaction's period and journal decide whether its lines count.

CREATE TRIGGER IF NOT EXISTS trg_open_items_transaction_insert AFTER INSERT ON transactions
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
    WHERE company_id = NEW.company_id AND transaction_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_open_items_transaction_update AFTER UPDATE OF period_number, journal_id ON transactions
WHEN OLD.period_number IS NOT NEW.period_number OR OLD.journal_id IS NOT NEW.journal_id
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
    WHERE company_id = NEW.company_id AND transaction_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_open_items_transaction_delete BEFORE DELETE ON transactions
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
    WHERE company_id = OLD.company_id AND transaction_id = OLD.id;
END;

-- Whether a journal is an opening journal decides for all its transactions.

CREATE TRIGGER IF NOT EXISTS trg_open_items_journal_insert AFTER INSERT ON journals
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT l.company_id, l.relation_id, l.invoice_ref, l.account_id FROM transactions t
    CROSS JOIN open_item_lines_unnoted l ON l.company_id = t.company_id AND l.transaction_id = t.id
    WHERE t.company_id = NEW.company_id AND t.journal_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_open_items_journal_update AFTER UPDATE OF journal_type ON journals
WHEN OLD.journal_type IS NOT NEW.journal_type
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT l.company_id, l.relation_id, l.invoice_ref, l.account_id FROM transactions t
    CROSS JOIN open_item_lines_unnoted l ON l.company_id = t.company_id AND l.transaction_id = t.id
    WHERE t.company_id = NEW.company_id AND t.journal_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_open_items_journal_delete AFTER DELETE ON journals
BEGIN
    INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
    SELECT DISTINCT l.company_id, l.relation_id, l.invoice_ref, l.account_id FROM transactions t
    CROSS JOIN open_item_lines_unnoted l ON l.company_id = t.company_id AND l.transaction_id = t.id
    WHERE t.company_id = OLD.company_id AND t.journal_id = OLD.id;
END;

-- The books written before: every item is computed at its company's next read. Done
-- once, when the database comes from a build before this script (the migrations run at
-- every start; the schema version is recorded after them).
INSERT INTO open_items_stale (company_id, relation_id, invoice_ref, account_id)
SELECT DISTINCT company_id, relation_id, invoice_ref, account_id FROM open_item_lines_unnoted
WHERE (SELECT user_version FROM pragma_user_version) < 81;
