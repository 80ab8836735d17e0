-- Settings per company; the rows of company 'default' apply to every
-- company that has no row of its own for a key.
CREATE TABLE IF NOT EXISTS settings (
    company_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    description TEXT,
    PRIMARY KEY (company_id, key)
);
