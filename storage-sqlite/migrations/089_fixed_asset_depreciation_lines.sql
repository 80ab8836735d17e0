-- The assets each depreciation posting booked: one row per asset, naming the credit line
-- of the posting on the asset's accumulated-depreciation account. What a year's posting
-- booked for an asset is read from that line, so the depreciation of the later years
-- follows what the books hold. Rows of a deleted posting go with it; those of a reversed
-- posting no longer count.
CREATE TABLE IF NOT EXISTS fixed_asset_depreciation_lines (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    line_nr INTEGER NOT NULL,
    asset_id TEXT NOT NULL,
    PRIMARY KEY (company_id, transaction_id, line_nr),
    FOREIGN KEY (company_id, transaction_id) REFERENCES transactions (company_id, id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_fixed_asset_depreciation_lines_asset
    ON fixed_asset_depreciation_lines (company_id, asset_id);

CREATE TRIGGER IF NOT EXISTS trg_fixed_asset_depreciation_lines_company_fk
BEFORE INSERT ON fixed_asset_depreciation_lines
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- Postings of earlier builds name their asset only in the text of its two lines, the
-- asset's description followed by " (<asset id>)". Once, on books of an earlier build:
-- a posting "Afschrijving <year> - vaste activa" of its own fiscal year, not a storno,
-- gets a row for each asset of its company whose id ends the text of exactly one of its
-- credit lines. A line whose text was changed since, or names an asset that is gone, gets
-- none.
INSERT OR IGNORE INTO fixed_asset_depreciation_lines (company_id, transaction_id, line_nr, asset_id)
SELECT tl.company_id, tl.transaction_id, MIN(tl.line_nr), fa.id
FROM transactions t
JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
JOIN fixed_assets fa ON fa.company_id = t.company_id
    AND length(tl.description) > length(fa.id) + 2
    AND substr(tl.description, length(tl.description) - length(fa.id) - 2) = ' (' || fa.id || ')'
WHERE t.description = 'Afschrijving ' || t.fiscal_year || ' - vaste activa'
    AND t.reverses_id IS NULL
    AND tl.debit_credit = 'Credit'
    AND (SELECT user_version FROM pragma_user_version) < 89
GROUP BY tl.company_id, tl.transaction_id, fa.id
HAVING COUNT(*) = 1;
