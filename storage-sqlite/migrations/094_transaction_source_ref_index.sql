-- An audit file imported again is checked booking by booking against what the company
-- holds under the file's number in that year and journal: this index finds them in a few
-- steps, whatever the size of the journal. Bookings without a file's number are not in it.

CREATE INDEX IF NOT EXISTS idx_transactions_source_ref ON transactions (company_id, fiscal_year, journal_id, source_ref) WHERE source_ref IS NOT NULL;
