-- Question threads on bookings between client and accountant: the messages
-- in order (no replies to replies) and one thread row per booking.

CREATE TABLE IF NOT EXISTS transaction_questions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    author_user_id TEXT NOT NULL,
    author_display_name TEXT NOT NULL,
    author_role TEXT NOT NULL CHECK (author_role IN ('client', 'accountant')),
    body TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_tx_questions_thread ON transaction_questions (company_id, transaction_id, id);

CREATE TRIGGER IF NOT EXISTS trg_transaction_questions_company_fk
BEFORE INSERT ON transaction_questions
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- last_message_by_role is 'client' or 'accountant'.
CREATE TABLE IF NOT EXISTS transaction_question_threads (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'resolved')),
    last_message_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_message_by_role TEXT,
    resolved_by TEXT,
    resolved_at TEXT,
    PRIMARY KEY (company_id, transaction_id)
);

CREATE INDEX IF NOT EXISTS idx_tx_thread_status ON transaction_question_threads (company_id, status, last_message_at);

CREATE TRIGGER IF NOT EXISTS trg_transaction_question_threads_company_fk
BEFORE INSERT ON transaction_question_threads
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
