-- What a bank CSV layout says beyond its columns: lines before the header (Knab's title
-- line), the character fields are quoted with (single quotes at SNS, ASN and RegioBank) and
-- the thousands mark of amounts written with a decimal comma ("1.210,00"). A delimiter of
-- several characters names the separators the layout may be written with, the first that the
-- file's first line holds being used (ING's semicolon and comma downloads).
--
-- The built-in layouts are brought to the banks' real downloads, but only where a row still
-- holds the values it was first given: a layout a user replaced stays theirs.

ALTER TABLE bank_profiles ADD COLUMN skip_lines INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bank_profiles ADD COLUMN quote TEXT NOT NULL DEFAULT '"';
ALTER TABLE bank_profiles ADD COLUMN thousands_mark TEXT NOT NULL DEFAULT '';

UPDATE bank_profiles SET
    name = 'ING Bank',
    description = 'Semicolon- or comma-separated, date YYYYMMDD, Af/Bij column',
    delimiter = ';,',
    has_header = 1,
    date_column = 0,
    date_format = '%Y%m%d',
    amount_column = 6,
    description_column = 8,
    counterparty_name_column = 1,
    counterparty_iban_column = 3,
    reference_column = NULL,
    amount_is_signed = 0,
    credit_debit_column = 5,
    skip_lines = 0,
    quote = '"',
    thousands_mark = ''
WHERE id = 'ing' AND is_builtin = 1
  AND delimiter IS ';'
  AND has_header IS 1
  AND date_column IS 0
  AND date_format IS '%Y%m%d'
  AND amount_column IS 6
  AND description_column IS 8
  AND counterparty_name_column IS 1
  AND counterparty_iban_column IS 3
  AND reference_column IS NULL
  AND amount_is_signed IS 0
  AND credit_debit_column IS 5;

UPDATE bank_profiles SET
    name = 'Rabobank',
    description = 'Comma-separated and quoted, header line, signed amounts with a decimal comma',
    delimiter = ',',
    has_header = 1,
    date_column = 4,
    date_format = '%Y-%m-%d',
    amount_column = 6,
    description_column = 19,
    counterparty_name_column = 9,
    counterparty_iban_column = 8,
    reference_column = NULL,
    amount_is_signed = 1,
    credit_debit_column = NULL,
    skip_lines = 0,
    quote = '"',
    thousands_mark = ''
WHERE id = 'rabo' AND is_builtin = 1
  AND delimiter IS ','
  AND has_header IS 0
  AND date_column IS 4
  AND date_format IS '%Y-%m-%d'
  AND amount_column IS 6
  AND description_column IS 18
  AND counterparty_name_column IS 9
  AND counterparty_iban_column IS 8
  AND reference_column IS NULL
  AND amount_is_signed IS 1
  AND credit_debit_column IS NULL;

UPDATE bank_profiles SET
    name = 'ABN AMRO',
    description = 'TXT download (.TAB): tab-separated, no header, date YYYYMMDD, signed amounts',
    delimiter = char(9),
    has_header = 0,
    date_column = 2,
    date_format = '%Y%m%d',
    amount_column = 6,
    description_column = 7,
    counterparty_name_column = NULL,
    counterparty_iban_column = NULL,
    reference_column = NULL,
    amount_is_signed = 1,
    credit_debit_column = NULL,
    skip_lines = 0,
    quote = '"',
    thousands_mark = ''
WHERE id = 'abn' AND is_builtin = 1
  AND delimiter IS char(9)
  AND has_header IS 1
  AND date_column IS 0
  AND date_format IS '%Y%m%d'
  AND amount_column IS 6
  AND description_column IS 7
  AND counterparty_name_column IS NULL
  AND counterparty_iban_column IS 1
  AND reference_column IS NULL
  AND amount_is_signed IS 1
  AND credit_debit_column IS NULL;

UPDATE bank_profiles SET
    name = 'KNAB',
    description = 'Title line, then a semicolon-separated header; date DD-MM-YYYY, CreditDebet column',
    delimiter = ';',
    has_header = 1,
    date_column = 1,
    date_format = '%d-%m-%Y',
    amount_column = 4,
    description_column = 9,
    counterparty_name_column = 6,
    counterparty_iban_column = 5,
    reference_column = 14,
    amount_is_signed = 0,
    credit_debit_column = 3,
    skip_lines = 1,
    quote = '"',
    thousands_mark = ''
WHERE id = 'knab' AND is_builtin = 1
  AND delimiter IS ';'
  AND has_header IS 1
  AND date_column IS 1
  AND date_format IS '%d-%m-%Y'
  AND amount_column IS 4
  AND description_column IS 9
  AND counterparty_name_column IS 6
  AND counterparty_iban_column IS 5
  AND reference_column IS 14
  AND amount_is_signed IS 0
  AND credit_debit_column IS 3;

UPDATE bank_profiles SET
    name = 'SNS Bank',
    description = 'Comma-separated, no header, date DD-MM-YYYY, signed amounts, texts in single quotes',
    delimiter = ',',
    has_header = 0,
    date_column = 0,
    date_format = '%d-%m-%Y',
    amount_column = 10,
    description_column = 17,
    counterparty_name_column = 3,
    counterparty_iban_column = 2,
    reference_column = NULL,
    amount_is_signed = 1,
    credit_debit_column = NULL,
    skip_lines = 0,
    quote = '''',
    thousands_mark = ''
WHERE id = 'sns' AND is_builtin = 1
  AND delimiter IS ','
  AND has_header IS 0
  AND date_column IS 0
  AND date_format IS '%d-%m-%Y'
  AND amount_column IS 6
  AND description_column IS 15
  AND counterparty_name_column IS 3
  AND counterparty_iban_column IS 2
  AND reference_column IS NULL
  AND amount_is_signed IS 1
  AND credit_debit_column IS NULL;

UPDATE bank_profiles SET
    name = 'ASN Bank',
    description = 'Comma-separated, no header, date DD-MM-YYYY, signed amounts, texts in single quotes (as SNS Bank)',
    delimiter = ',',
    has_header = 0,
    date_column = 0,
    date_format = '%d-%m-%Y',
    amount_column = 10,
    description_column = 17,
    counterparty_name_column = 3,
    counterparty_iban_column = 2,
    reference_column = NULL,
    amount_is_signed = 1,
    credit_debit_column = NULL,
    skip_lines = 0,
    quote = '''',
    thousands_mark = ''
WHERE id = 'asn' AND is_builtin = 1
  AND delimiter IS ','
  AND has_header IS 0
  AND date_column IS 0
  AND date_format IS '%d-%m-%Y'
  AND amount_column IS 6
  AND description_column IS 15
  AND counterparty_name_column IS 3
  AND counterparty_iban_column IS 2
  AND reference_column IS NULL
  AND amount_is_signed IS 1
  AND credit_debit_column IS NULL;

UPDATE bank_profiles SET
    name = 'Triodos Bank',
    description = 'Comma-separated and quoted, no header, Debet/Credit column, thousands dots, counter account "BIC IBAN"',
    delimiter = ',',
    has_header = 0,
    date_column = 0,
    date_format = '%d-%m-%Y',
    amount_column = 2,
    description_column = 7,
    counterparty_name_column = 4,
    counterparty_iban_column = 5,
    reference_column = NULL,
    amount_is_signed = 0,
    credit_debit_column = 3,
    skip_lines = 0,
    quote = '"',
    thousands_mark = '.'
WHERE id = 'triodos' AND is_builtin = 1
  AND delimiter IS ','
  AND has_header IS 1
  AND date_column IS 0
  AND date_format IS '%d-%m-%Y'
  AND amount_column IS 2
  AND description_column IS 7
  AND counterparty_name_column IS 4
  AND counterparty_iban_column IS 5
  AND reference_column IS NULL
  AND amount_is_signed IS 0
  AND credit_debit_column IS 3;

UPDATE bank_profiles SET
    name = 'bunq',
    description = 'Semicolon-separated and quoted, header line, signed amounts with thousands dots',
    delimiter = ';',
    has_header = 1,
    date_column = 0,
    date_format = '%Y-%m-%d',
    amount_column = 2,
    description_column = 6,
    counterparty_name_column = 5,
    counterparty_iban_column = 4,
    reference_column = NULL,
    amount_is_signed = 1,
    credit_debit_column = NULL,
    skip_lines = 0,
    quote = '"',
    thousands_mark = '.'
WHERE id = 'bunq' AND is_builtin = 1
  AND delimiter IS ','
  AND has_header IS 1
  AND date_column IS 0
  AND date_format IS '%Y-%m-%d'
  AND amount_column IS 5
  AND description_column IS 1
  AND counterparty_name_column IS 3
  AND counterparty_iban_column IS NULL
  AND reference_column IS NULL
  AND amount_is_signed IS 1
  AND credit_debit_column IS NULL;

UPDATE bank_profiles SET
    name = 'RegioBank',
    description = 'Comma-separated, no header, date DD-MM-YYYY, signed amounts, texts in single quotes (as SNS Bank)',
    delimiter = ',',
    has_header = 0,
    date_column = 0,
    date_format = '%d-%m-%Y',
    amount_column = 10,
    description_column = 17,
    counterparty_name_column = 3,
    counterparty_iban_column = 2,
    reference_column = NULL,
    amount_is_signed = 1,
    credit_debit_column = NULL,
    skip_lines = 0,
    quote = '''',
    thousands_mark = ''
WHERE id = 'regiobank' AND is_builtin = 1
  AND delimiter IS ','
  AND has_header IS 0
  AND date_column IS 0
  AND date_format IS '%d-%m-%Y'
  AND amount_column IS 6
  AND description_column IS 15
  AND counterparty_name_column IS 3
  AND counterparty_iban_column IS 2
  AND reference_column IS NULL
  AND amount_is_signed IS 1
  AND credit_debit_column IS NULL;
