-- Audit trail, document attachments, booking templates, the transaction
-- currency and exchange rates.

-- Audit trail: one entry per action; the entry number is never reused.
-- The writer supplies timestamp itself because it enters the hash chain.
-- ip_address is not filled by the application and stays NULL.
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    user_id TEXT,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    details TEXT,
    ip_address TEXT
);

CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log (company_id, timestamp);

CREATE INDEX IF NOT EXISTS idx_audit_entity ON audit_log (company_id, entity_type, entity_id);

-- Documents attached to a transaction (transaction_id NULL for a loose
-- document). data holds the content when documents are stored in the
-- database; a document stored on the file system keeps an empty blob here
-- (the default) and its path in storage_path.
CREATE TABLE IF NOT EXISTS documents (
    id TEXT PRIMARY KEY,
    company_id TEXT NOT NULL,
    transaction_id INTEGER,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    data BLOB NOT NULL DEFAULT X'',
    uploaded_at TEXT NOT NULL DEFAULT (datetime('now')),
    uploaded_by TEXT
);

CREATE INDEX IF NOT EXISTS idx_documents_tx ON documents (company_id, transaction_id);

-- Booking templates; lines is a JSON array of the template's lines.
-- recurrence_interval NULL counts as monthly for recurring bookings.
CREATE TABLE IF NOT EXISTS booking_templates (
    id TEXT PRIMARY KEY,
    company_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    journal_id TEXT NOT NULL,
    lines TEXT NOT NULL,
    is_recurring INTEGER NOT NULL DEFAULT 0,
    recurrence_interval TEXT,
    last_used TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Currency of the amounts of a transaction.
ALTER TABLE transactions ADD COLUMN currency TEXT NOT NULL DEFAULT 'EUR';

-- Exchange rates shared by the whole installation: rate converts
-- from_currency into to_currency on the given date.
CREATE TABLE IF NOT EXISTS exchange_rates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    from_currency TEXT NOT NULL,
    to_currency TEXT NOT NULL DEFAULT 'EUR',
    rate TEXT NOT NULL,
    date TEXT NOT NULL,
    UNIQUE (from_currency, to_currency, date)
);
