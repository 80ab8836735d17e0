-- A staged bank line is identified by its account, its texts and its place among the
-- identical lines of that account and day (1 for the first, 2 for the second, ...): two
-- identical lines of one statement are both staged, and a statement read again stages
-- nothing twice. An absent account or counterparty counts as the empty text. Lines
-- staged before take their place from the order in which they were staged.

ALTER TABLE bank_staging_lines ADD COLUMN line_ordinal INTEGER;

UPDATE bank_staging_lines SET line_ordinal = ranked.ordinal
FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY company_id, COALESCE(bank_account_iban, ''), statement_date, amount,
                                    debit_credit, description, COALESCE(counterparty_name, ''),
                                    COALESCE(counterparty_iban, ''), currency ORDER BY id) AS ordinal
      FROM bank_staging_lines) AS ranked
WHERE ranked.id = bank_staging_lines.id AND bank_staging_lines.line_ordinal IS NULL;
